#include "engine/output/placeholder_frame.h"

#include "engine/output/camera_output.h"

// The placeholder picture and the blank frame are not drawn yet: until they are, the pump
// writes nothing while no video is active.
void LoadPlaceholderPicture(CameraOutput&) {}
void FreePlaceholderPicture(CameraOutput&) {}
void DrawPlaceholderFrame(CameraOutput&) {}
void WriteBlankFrame(CameraOutput&) {}
