#pragma once

class CameraOutput;

// What the output pump shows while no video is active: the placeholder picture with its text,
// or the blank frame of one colour when the host asked for it. All run on the pump thread
// except Load/Free, which Open and Close run.
void LoadPlaceholderPicture(CameraOutput& output);
void FreePlaceholderPicture(CameraOutput& output);
void DrawPlaceholderFrame(CameraOutput& output);
void WriteBlankFrame(CameraOutput& output);
