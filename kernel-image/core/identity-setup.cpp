#include "identity-setup.h"

#include "cc/sev.h"
#include "cpu.h"
#include "identity-map.h"

void prepare_identity_tables(boot_params *params) {
    build_identity_tables(params);
    identity_mapping.top = map_cc_blob_and_verify(identity_mapping.top);
    cpu_write_cr3(identity_mapping.top);
    stop_on_unsupported_snp_features();
}
