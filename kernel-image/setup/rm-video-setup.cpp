#include "kernel-image/setup/rm-video.h"

void rm_video_setup(void) { rm_video_state_save(); }
