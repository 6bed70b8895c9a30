/*
 * Maps an engine status number to a log name, a sentence for the user and advice. One switch
 * serves both number ranges: phone states from zero up and open results below zero. The returned
 * pointers refer to string literals, so they stay valid for the whole run and the caller must not
 * free them.
 */
#include "tools/reference_host/status_words.h"

StatusWords DescribeStatus(int code) {
  switch (code) {
    case kPhoneIdle:
      return {"idle", "Ready. No phone is sending pictures right now.",
              "Start the Zelvo app on your phone and join the same Wi-Fi network as this "
              "computer, or plug the phone in with a USB cable."};
    case kPhoneFailed:
      return {"failed", "The connection to the phone failed.",
              "Check that the Zelvo app is open on the phone and that both are on the same "
              "network, then pick the phone again."};
    case kPhoneConnecting:
      // Advice is an empty string rather than null, so a caller can print it or test its first
      // character without a null check.
      return {"connecting", "Connecting to the phone...", ""};
    case kPhoneStreaming:
      return {"streaming", "The phone is sending pictures.", ""};
    case kPhonePasscodeRequired:
      return {"passcode-required", "The phone asks for a passcode.",
              "Enter the passcode shown in the Zelvo app on the phone."};
    // Negative codes with a specific remedy need their own case here, or they get the general
    // advice in the default branch.
    case -3:
      return {"no-camera-output",
              "The virtual camera is missing: no camera channel or camera device was found.",
              "Start the camera service first (pipewire_camera, or Zelvo Webcam which starts it), "
              "then open the camera again."};
    case -4:
      return {"camera-device-status-failed", "The camera device did not answer.",
              "Restart the camera service, then open the camera again."};
    case -5:
      return {"camera-device-unsupported", "The camera device speaks a version we do not know.",
              "Install matching versions of the camera service and the engine."};
    case -6:
      return {"camera-device-too-old", "The camera device is too old for this engine.",
              "Update the camera service."};
    // Codes without a case are split by sign: -1 or -7 gives open-failed, while 5 gives unknown.
    default:
      if (code < 0)
        return {"open-failed", "The virtual camera could not be opened.",
                "Restart Zelvo Webcam; if it keeps happening, reinstall it."};
      return {"unknown", "The engine reported a state this program does not know.", ""};
  }
}
