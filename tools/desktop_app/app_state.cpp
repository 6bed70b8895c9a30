/*
 * Turns engine events and user choices into per-camera state, and that state into the sentences a
 * window shows. Events update the record of the camera they name, while phone and size choices act
 * on the shown camera and return a value for the caller to pass on, since nothing here calls the
 * engine. Status and Notice build their text from the stored state on each call, so there is no
 * text to keep in step. Events must be applied in the order they were raised, because a camera's
 * first status is taken as its open result and phone lists arrive row by row.
 */
#include "tools/desktop_app/app_state.h"

#include "tools/reference_host/status_words.h"

namespace desktop {

namespace {

constexpr const char* kPortraitHeading = "Portrait formats:";

// Splits "Name [WiFi]" into the name and the link.
void SplitLink(const std::string& display, std::string* name, std::string* link) {
  for (const char* l : {"WiFi", "USB"}) {
    const std::string suffix = std::string(" [") + l + "]";
    // Strictly longer, so a display text that is only " [USB]" stays a name instead of becoming an
    // empty one. "Phone A [USB]" has 13 characters and the suffix 6, which leaves the 7 of "Phone
    // A".
    if (display.size() > suffix.size() &&
        display.compare(display.size() - suffix.size(), suffix.size(), suffix) == 0) {
      *name = display.substr(0, display.size() - suffix.size());
      *link = l;
      return;
    }
  }
  *name = display;
  link->clear();
}

}  // namespace

std::string PhoneRow::Label() const { return link.empty() ? name : name + " [" + link + "]"; }

// Users count from one: camera 0 carries no number and camera 1 ends in 2.
std::string CameraName(int camera) {
  return camera <= 0 ? "Zelvo Camera" : "Zelvo Camera " + std::to_string(camera + 1);
}

// The count is forced into 1 to kMaxCameras, so 0 becomes 1 and 9 becomes 4. Camera 0 therefore
// always exists, which Clamp relies on as its fallback.
AppState::AppState(int cameras)
    : cameras_(cameras < 1 ? 1 : cameras > kMaxCameras ? kMaxCameras : cameras) {}

// The only place that changes shown_, and only to a valid camera, so other methods index with it
// unchecked.
bool AppState::Show(int camera) {
  if (!Valid(camera)) return false;
  shown_ = camera;
  return true;
}

void AppState::ServicesStarting() { starting_ = true; }
void AppState::PipeWireAvailable(bool available) { pipewire_ = available; }
void AppState::ServicesFailed(const std::string& why) { services_error_ = why; }
void AppState::EngineFailed(const std::string& why) {
  engine_error_ = why;
  starting_ = false;
}

void AppState::OnStatus(int camera, int code) {
  if (!Valid(camera)) return;
  Camera& c = cameras_state_[camera];
  starting_ = false;
  engine_running_ = true;
  // A result of 0 goes on to become the phone state as well. A negative one is kept apart and
  // Status goes on showing it, whatever phone states follow.
  if (c.open_result == 1) {  // the first report of a camera is its open result
    c.open_result = code;
    if (code != 0) return;
  }
  c.state = code;
  if (code != kPhoneStreaming) {
    // Only a streaming phone is active; the engine publishes no list while a camera is unbound.
    for (PhoneRow& row : c.phones) {
      row.active = false;
      row.link.clear();
    }
  }
  // Forgets the choice after a failure, so a later attempt is not announced under the name of this
  // phone.
  if (code == kPhoneFailed) c.picked.clear();
}

void AppState::OnPhoneEntry(int camera, int position, const std::string& id_text,
                            const std::string& display, bool active) {
  if (!Valid(camera) || position < 0) return;
  Camera& c = cameras_state_[camera];
  // A publication lists the phones from position 0 on, one call each.
  if (position == 0) c.phones.clear();
  // The position must equal the number of rows held. For 0, 1, 3 the last is dropped because two
  // rows are held; a repeated position is dropped too.
  if (static_cast<size_t>(position) != c.phones.size()) return;  // a gap: wait for the next list
  PhoneRow row;
  row.id_text = id_text;
  SplitLink(display, &row.name, &row.link);
  row.active = active;
  // The choice has done its work once the engine lists that phone as active.
  if (active && c.picked == id_text) c.picked.clear();
  c.phones.push_back(std::move(row));
}

void AppState::OnFormatList(int camera, const std::string& text) {
  if (!Valid(camera)) return;
  Camera& c = cameras_state_[camera];
  c.sizes.clear();
  bool portrait = false;
  size_t at = 0;
  // "Automatic/1280x720/Portrait formats:/720x1280" gives three choices, the last being "720x1280
  // (portrait)" at index 2. Headings and empty entries take no index. A trailing slash makes at
  // equal to the text size, where substr still validly returns an empty entry.
  while (at <= text.size()) {
    const size_t slash = text.find('/', at);
    const std::string entry = text.substr(at, slash == std::string::npos ? slash : slash - at);
    if (entry == kPortraitHeading) {
      portrait = true;  // a heading, not a choice
    } else if (!entry.empty()) {
      c.sizes.push_back(portrait ? entry + " (portrait)" : entry);
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // A choice past the end of a shorter or empty list falls back to 0, the automatic entry.
  if (c.size_choice >= static_cast<int>(c.sizes.size())) c.size_choice = 0;
}

void AppState::OnVideoSize(int camera, int width, int height) {
  if (!Valid(camera)) return;
  cameras_state_[camera].width = width;
  cameras_state_[camera].height = height;
}

void AppState::OnReport(int camera, const std::string& what, const std::string& value) {
  if (Valid(camera)) cameras_state_[camera].reports[what] = value;
}

void AppState::OnPasscodeNeeded(int camera, const std::string& phone_id, const std::string& name,
                                bool after_wrong) {
  // There is one prompt for all cameras, so a newer request replaces one still open. Ids of any
  // other length than 16 bytes are ignored.
  if (!Valid(camera) || phone_id.size() != 16) return;
  prompt_ = PasscodePrompt{camera, phone_id, name, after_wrong};
}

std::optional<std::string> AppState::SelectPhone(int row) {
  Camera& c = cameras_state_[shown_];
  if (row < 0 || static_cast<size_t>(row) >= c.phones.size()) return std::nullopt;
  c.picked = c.phones[row].id_text;
  return c.picked;
}

std::optional<int> AppState::ChooseSize(int choice) {
  Camera& c = cameras_state_[shown_];
  if (choice < 0 || static_cast<size_t>(choice) >= c.sizes.size()) return std::nullopt;
  c.size_choice = choice;
  return choice;
}

// Returns the phone the passcode belongs to, not the passcode, which the caller already has. An
// empty passcode leaves the prompt open.
std::optional<std::string> AppState::SubmitPasscode(const std::string& passcode) {
  if (!prompt_ || passcode.empty()) return std::nullopt;
  // Copied first because reset destroys the prompt that holds the string.
  std::string id = prompt_->phone_id;
  prompt_.reset();
  return id;
}

void AppState::CancelPasscode() { prompt_.reset(); }

std::pair<int, int> AppState::video_size(int camera) const {
  const Camera& c = cameras_state_[Clamp(camera)];
  return {c.width, c.height};
}

// The checks run from the broadest problem to the narrowest: engine failure, start-up, a camera
// that did not open, then the phone state. An earlier answer hides the later ones.
Message AppState::Status() const {
  if (!engine_error_.empty())
    return {"The camera engine could not start: " + engine_error_,
            "Reinstall Zelvo Webcam; if you built it yourself, build the engine too."};
  const Camera& c = cameras_state_[shown_];
  if (starting_ || !engine_running_)
    return {"Starting the camera...", ""};
  if (c.open_result < 0 && c.open_result != 1) {
    const StatusWords w = DescribeStatus(c.open_result);
    return {w.words, w.advice};
  }
  const PhoneRow* active = nullptr;
  const PhoneRow* picked = nullptr;
  for (const PhoneRow& row : c.phones) {
    if (row.active) active = &row;
    if (row.id_text == c.picked) picked = &row;
  }
  switch (c.state) {
    case kPhoneStreaming:
      // The streaming status itself marks no row active; only a phone list does. Until one
      // arrives, the general sentence below is used.
      if (active != nullptr)
        return {"Showing " + active->name +
                    (active->link == "USB" ? " over USB." : active->link == "WiFi" ? " over Wi-Fi." : "."),
                ""};
      return {"The phone is sending pictures.", ""};
    case kPhoneConnecting:
      return {picked ? "Connecting to " + picked->name + "..." : "Connecting to the phone...", ""};
    case kPhonePasscodeRequired: {
      const StatusWords w = DescribeStatus(kPhonePasscodeRequired);
      return {w.words, w.advice};
    }
    case kPhoneFailed: {
      const StatusWords w = DescribeStatus(kPhoneFailed);
      return {w.words, w.advice};
    }
    default:
      break;
  }
  if (c.phones.empty())
    return {"Looking for phones...", DescribeStatus(kPhoneIdle).advice};
  return {"Pick a phone in the list to use it as " + CameraName(shown_) + ".", ""};
}

Message AppState::Notice() const {
  if (!services_error_.empty())
    return {"The virtual camera service did not start: " + services_error_,
            "Other apps cannot see Zelvo Camera. Restart Zelvo Webcam; if it keeps happening, "
            "reinstall it."};
  // Unset means PipeWire has not been reported on yet, and nothing is shown; only a definite false
  // gives this note. A service failure takes precedence over it.
  if (pipewire_ && !*pipewire_)
    return {"PipeWire is not running, so other apps cannot see Zelvo Camera and Zelvo "
            "Microphone yet. The preview here still works.",
            "Log in to a desktop session with PipeWire (systemctl --user start pipewire); the "
            "camera appears as soon as it runs."};
  return {};
}

}  // namespace desktop
