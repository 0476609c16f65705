// The measurement log table for the kernel.
#pragma once

// Copies the firmware's event log into the measurement log table.
void publish_measurement_log(void);
