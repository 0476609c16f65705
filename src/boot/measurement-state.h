// The four measurement states of one run and the StubPcr* variables they
// decide.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// What the measurements of one kind have shown so far.
enum class MeasurementState : int8_t {
    NOTHING_YET = -1,  // nothing measured yet
    INCOMPLETE = 0,    // something was not measured
    COMPLETE = 1,      // everything so far was measured
};

struct MeasurementStates {
    MeasurementState sections;
    MeasurementState parameters;
    MeasurementState sysext;
    MeasurementState confext;
};

inline MeasurementState measurement_state_of(bool measured) {
    return measured ? MeasurementState::COMPLETE : MeasurementState::INCOMPLETE;
}

// Folds one measured flag into a state.
inline MeasurementState measurement_state_combine(MeasurementState state, bool measured) {
    if (state == MeasurementState::NOTHING_YET) return measurement_state_of(measured);
    return measurement_state_of(state == MeasurementState::COMPLETE && measured);
}

inline void measurement_state_fold(MeasurementState *state, bool measured) {
    *state = measurement_state_combine(*state, measured);
}

// Writes StubPcrKernelImage (11), StubPcrKernelParameters (12),
// StubPcrInitRDSysExts (13) and StubPcrInitRDConfExts (12) for the states
// that are COMPLETE; the others write nothing.
void export_pcr_variables(const MeasurementStates *states);
