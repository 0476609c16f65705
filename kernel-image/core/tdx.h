// Intel TDX guest support that the decompressor main flow calls.
#pragma once

// In a TDX guest, points the port-I/O table at the hypervisor-call
// accessors; otherwise changes nothing.
void detect_tdx_and_switch_port_io(void);
