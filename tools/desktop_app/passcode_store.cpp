/*
 * Lends each remembered hash for one attempt: Lookup marks the entry as tried, Streaming clears
 * the mark, and a second Lookup while the mark stands drops the entry.
 */
#include "tools/desktop_app/passcode_store.h"

namespace desktop {

PasscodeStore::Answer PasscodeStore::Lookup(int camera, const std::string& phone_id,
                                            uint64_t* hash) {
  std::lock_guard<std::mutex> guard(lock_);
  *hash = 0;
  auto it = entries_.find(phone_id);
  if (it == entries_.end()) return Answer::kAskUser;
  if (it->second.tried) {
    entries_.erase(it);
    return Answer::kAskAgainWrong;
  }
  it->second.tried = true;
  // Streaming is told only the camera and finds the phone through this slot.
  if (camera >= 0 && camera < static_cast<int>(tried_by_.size())) tried_by_[camera] = phone_id;
  *hash = it->second.hash;
  return Answer::kHash;
}

void PasscodeStore::Remember(const std::string& phone_id, uint64_t hash) {
  if (hash == 0) return;  // 0 means "no passcode" to the engine
  std::lock_guard<std::mutex> guard(lock_);
  // Replacing the entry also clears tried, so a newly entered passcode gets its own first attempt.
  entries_[phone_id] = Entry{hash, false};
}

void PasscodeStore::Streaming(int camera) {
  std::lock_guard<std::mutex> guard(lock_);
  if (camera < 0 || camera >= static_cast<int>(tried_by_.size())) return;
  auto it = entries_.find(tried_by_[camera]);
  if (it != entries_.end()) it->second.tried = false;
  tried_by_[camera].clear();
}

}  // namespace desktop
