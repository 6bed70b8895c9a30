// Feeds arbitrary bytes to the phone message dispatcher as one message, handed straight to
// OnMessage in a buffer of exactly the input's size. The byte-stream path through a real
// transport is fuzz_dispatcher_stream.

#include <cstdint>
#include <vector>

#include "fuzz/dispatcher_fuzz_session.h"

namespace {

fuzz_support::FuzzSession* g_session = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::UsePrivateSettings();
  g_session = new fuzz_support::FuzzSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::EnsurePhoneRecord();
  std::vector<uint8_t> message(data, data + size);  // exactly the input's size
  fuzz_support::TouchingTransport transport(fuzz_support::FuzzPhoneId());
  g_session->OnMessage(&transport, message.data(), message.size());
  return 0;
}
