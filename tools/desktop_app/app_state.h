#pragma once
// What the Zelvo Webcam window shows, kept apart from GTK so it can be tested on its own: the
// phones each camera sees, which one is active, the connection state in words, the capture
// sizes, what the phone reports, and the passcode prompt. Every method runs on the UI thread;
// engine callbacks reach it through the main loop (see engine_host.h).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

constexpr int kMaxCameras = 4;

struct PhoneRow {
  std::string id_text;  // the engine's key for the phone
  std::string name;     // display name without the link label
  std::string link;     // "WiFi", "USB" or empty (only the active phone has one)
  bool active = false;
  std::string Label() const;  // "Pixel 7 [USB]"
};

struct Message {
  std::string headline;
  std::string advice;  // what to do; empty when nothing needs doing
};

struct PasscodePrompt {
  int camera = 0;
  std::string phone_id;  // 16 raw bytes, as the engine gave them
  std::string phone_name;
  bool after_wrong = false;  // the last passcode tried for this phone did not work
};

// The node names the camera service publishes, by slot.
std::string CameraName(int camera);

class AppState {
 public:
  explicit AppState(int cameras);

  int cameras() const { return cameras_; }
  int shown() const { return shown_; }  // the camera whose phones and preview the window shows
  bool Show(int camera);

  // Start-up, in order: the camera service, the microphone, the engine.
  void ServicesStarting();
  void PipeWireAvailable(bool available);
  void ServicesFailed(const std::string& why);
  void EngineFailed(const std::string& why);

  // Engine events.
  void OnStatus(int camera, int code);
  void OnPhoneEntry(int camera, int position, const std::string& id_text, const std::string& name,
                    bool active);
  void OnFormatList(int camera, const std::string& text);
  void OnVideoSize(int camera, int width, int height);
  void OnReport(int camera, const std::string& what, const std::string& value);
  void OnPasscodeNeeded(int camera, const std::string& phone_id, const std::string& name,
                        bool after_wrong);

  // User actions; each returns what to hand to the engine, or nothing.
  // The id text for ESelectPhone, or nothing when the row does not exist.
  std::optional<std::string> SelectPhone(int row);
  // The format index for ESetVideoFormat (0 = automatic).
  std::optional<int> ChooseSize(int choice);
  // The phone id for ESetPasscode; nothing for an empty passcode or when none was asked.
  std::optional<std::string> SubmitPasscode(const std::string& passcode);
  void CancelPasscode();

  const std::vector<PhoneRow>& phones(int camera) const { return cameras_state_[Clamp(camera)].phones; }
  const std::vector<std::string>& sizes(int camera) const { return cameras_state_[Clamp(camera)].sizes; }
  int size_choice(int camera) const { return cameras_state_[Clamp(camera)].size_choice; }
  int state(int camera) const { return cameras_state_[Clamp(camera)].state; }
  std::pair<int, int> video_size(int camera) const;
  const std::map<std::string, std::string>& reports(int camera) const {
    return cameras_state_[Clamp(camera)].reports;
  }
  const std::optional<PasscodePrompt>& passcode_prompt() const { return prompt_; }
  // The connection state of the shown camera, in words, with what to do.
  Message Status() const;
  // A note about the desktop (PipeWire missing, a service that did not start); empty when fine.
  Message Notice() const;

 private:
  struct Camera {
    std::vector<PhoneRow> phones;
    int state = -1;         // last phone state; -1 before any
    int open_result = 1;    // 1 until the engine opened the camera
    std::string picked;     // id text the user picked, until the engine lists it active
    std::vector<std::string> sizes;  // choice i = format index i ("Automatic" first)
    int size_choice = 0;
    int width = 0, height = 0;
    std::map<std::string, std::string> reports;
  };
  int Clamp(int camera) const { return camera < 0 || camera >= cameras_ ? 0 : camera; }
  bool Valid(int camera) const { return camera >= 0 && camera < cameras_; }

  int cameras_;
  int shown_ = 0;
  bool starting_ = false;
  bool engine_running_ = false;
  std::optional<bool> pipewire_;
  std::string services_error_;
  std::string engine_error_;
  std::array<Camera, kMaxCameras> cameras_state_;
  std::optional<PasscodePrompt> prompt_;
};

}  // namespace desktop
