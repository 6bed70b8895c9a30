#pragma once
// The passcode hashes the user entered, per phone, answered from the engine's passcode lookup
// (which runs on an engine thread, hence the lock). Kept for the life of the process only.
// A hash that was handed out and answered by another challenge before the camera streamed was
// wrong: it is forgotten and the user is asked again.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace desktop {

class PasscodeStore {
 public:
  enum class Answer { kHash, kAskUser, kAskAgainWrong };

  // phone_id: the 16 raw bytes. *hash is 0 unless the answer is kHash.
  Answer Lookup(int camera, const std::string& phone_id, uint64_t* hash);
  void Remember(const std::string& phone_id, uint64_t hash);
  // The camera streams: the hash it was given worked.
  void Streaming(int camera);

 private:
  struct Entry {
    uint64_t hash = 0;
    bool tried = false;  // handed out, not yet confirmed by streaming
  };
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::array<std::string, 4> tried_by_;  // per camera: the phone whose hash it was given
};

}  // namespace desktop
