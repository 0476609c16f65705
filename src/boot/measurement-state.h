// The four measurement states of one run and the StubPcr* variables they
// decide. A state is -1 (nothing measured yet), 0 (something was not
// measured) or 1 (everything so far was measured).
#pragma once

#include <stdbool.h>

struct MeasurementStates {
    int sections;
    int parameters;
    int sysext;
    int confext;
};

// Folds one measured flag into a state.
inline int measurement_state_combine(int state, bool measured) {
    if (state < 0) return measured ? 1 : 0;
    return (state != 0 && measured) ? 1 : 0;
}

inline void measurement_state_fold(int *state, bool measured) { *state = measurement_state_combine(*state, measured); }

// Writes StubPcrKernelImage (11), StubPcrKernelParameters (12),
// StubPcrInitRDSysExts (13) and StubPcrInitRDConfExts (12) for the states
// that are 1; a state of -1 or 0 writes nothing.
void export_pcr_variables(const MeasurementStates *states);
