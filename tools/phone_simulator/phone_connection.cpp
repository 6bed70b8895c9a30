/*
 * Plays the phone's side of one accepted connection: it greets the peer, streams pictures and
 * sound when asked, and prints what the peer sends back. ReadLoop, StreamLoop and AudioLoop each
 * run on their own thread and meet through flags guarded by state_mutex_, with state_changed_
 * waking the sleepers. A FormatRequest read by ReadLoop sets the clock origin and makes StreamLoop
 * open the encoder, and AudioLoop waits for that same origin. Messages from the different threads
 * go out through Send, which keeps them whole. Once reading ends, the other loops are told to
 * stop, but the descriptor stays open until the destructor has joined them.
 */
#include "tools/phone_simulator/phone_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "tools/phone_simulator/sim_commands.h"
#include "tools/phone_simulator/test_picture.h"
#include "tools/phone_simulator/tone_encoder.h"
#include "tools/phone_simulator/video_encoder.h"

namespace sim {

namespace {

// Engine text as one printable token inside double quotes.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  // The unsigned type makes bytes from 0x80 up compare as large numbers, so they are escaped along
  // with the control characters. The text a"b followed by a line feed comes out as "a\"b\x0a",
  // which keeps each event on one output line.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Fills the buffer completely or returns false. A peer that closes halfway through looks the same
// as one that closes between messages. With n == 0 it returns true without touching the socket,
// which is what a message without a body needs.
bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

}  // namespace

// The connection owns fd from here on: the destructor closes it. No thread runs until Start.
PhoneConnection::PhoneConnection(int id, int fd, std::string peer, const SimConfig& config,
                                 LinePrinter* printer, SimStats* stats)
    : id_(id), fd_(fd), peer_(std::move(peer)), config_(config), printer_(printer), stats_(stats) {}

PhoneConnection::~PhoneConnection() {
  {
    // The flag changes under the mutex so that a loop which has just tested its wait condition
    // cannot miss the notification and sleep on.
    std::lock_guard<std::mutex> lock(state_mutex_);
    stopping_ = true;
  }
  state_changed_.notify_all();
  // Unblocks the reader and any send stuck on a peer that stopped reading.
  shutdown(fd_, SHUT_RDWR);
  // A thread that Start never created is not joinable and is skipped.
  if (reader_.joinable()) reader_.join();
  if (streamer_.joinable()) streamer_.join();
  if (audio_.joinable()) audio_.join();
  // Closed only after the joins: a thread still running could otherwise use a descriptor number
  // the system has already given to something else.
  close(fd_);
}

// Hello goes out before any thread exists, so nothing can precede it on the wire. The on_connect
// commands run on the caller's thread with the loops already live, so their messages may fall
// between pictures or sound packets.
void PhoneConnection::Start() {
  auto hello = Hello(config_.hevc, config_.formats);
  std::string list;
  for (const Format& f : config_.formats) {
    // Builds text such as "1920x1080@30,1280x720@30"; two ten-digit sizes and the longest %g rate
    // still fit in 48 bytes.
    char b[48];
    std::snprintf(b, sizeof b, "%s%ux%u@%g", list.empty() ? "" : ",", f.width, f.height,
                  double(f.rate));
    list += b;
  }
  bool sent = Send(hello.data(), hello.size());
  printer_->Print("sent Hello conn=%d hevc=%d formats=%s%s", id_, config_.hevc ? 1 : 0,
                  list.c_str(), sent ? "" : " failed=1");
  reader_ = std::thread(&PhoneConnection::ReadLoop, this);
  streamer_ = std::thread(&PhoneConnection::StreamLoop, this);
  if (config_.audio) audio_ = std::thread(&PhoneConnection::AudioLoop, this);
  for (const std::string& command : config_.on_connect) RunCommand(command);
}

bool PhoneConnection::Send(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  // Held until the whole message is out. Letting go after a partial write would allow another
  // thread's bytes into the middle of a message, and the peer would lose track of where messages
  // begin.
  std::lock_guard<std::mutex> lock(send_mutex_);
  iovec parts[2] = {{const_cast<uint8_t*>(a), a_len}, {const_cast<uint8_t*>(b), b_len}};
  int count = b_len > 0 ? 2 : 1;
  iovec* iov = parts;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(count);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t left = size_t(n);
    // Steps over what was accepted. With an 8-byte header and a 100-byte payload, a write of 50
    // finishes the header and leaves 42, so the next round starts 42 bytes into the payload with
    // 58 to go.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

void PhoneConnection::RunCommand(const std::string& line) {
  PhoneCommand command;
  std::string error;
  if (!BuildPhoneCommand(line, &command, &error)) {
    printer_->Print("error command=%s problem=%s", Quoted(line).c_str(), Quoted(error).c_str());
    return;
  }
  if (command.is_close) {
    printer_->Print("closing conn=%d", id_);
    // Only shuts the socket down. The reader's recv then returns, and ReadLoop stops the other
    // threads in the usual way.
    shutdown(fd_, SHUT_RDWR);
    return;
  }
  if (command.is_challenge) {
    // Stored before the challenge is sent, because the reader thread may handle the answer before
    // Send returns. A later challenge replaces the nonce, so answers are checked against the
    // newest one.
    challenge_nonce_ = command.nonce;
    challenge_sent_ = true;
  }
  // The size test comes first because HeaderType reads the message header. Pausing before the send
  // keeps StreamLoop from starting further pictures, though one already being encoded may still
  // follow the stop message. The next FormatRequest clears the pause.
  if (command.message.size() >= 4 && HeaderType(command.message.data()) == kStreamStop) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    paused_ = true;
    state_changed_.notify_all();
  }
  bool ok = Send(command.message.data(), command.message.size());
  printer_->Print("sent %s conn=%d length=%zu%s", command.name.c_str(), id_, command.message.size(),
                  ok ? "" : " failed=1");
}

void PhoneConnection::ReadLoop() {
  // Stays "eof" for a receive error and for a local shutdown too; only a bad header changes it.
  const char* reason = "eof";
  for (;;) {
    uint8_t header[4];
    if (!RecvAll(fd_, header, 4)) break;
    uint32_t length = HeaderLength(header);
    // The length counts the 4 header bytes, so 4 means an empty body and anything less would make
    // length - 4 wrap around. The upper limit is tested before the peer's number sizes the buffer.
    if (length < 4 || length > kMaxMessageBytes) {
      printer_->Print("malformed conn=%d type=%u length=%u problem=\"bad header length\"", id_,
                      HeaderType(header), length);
      reason = "bad-header";
      break;
    }
    receive_buffer_.resize(length);
    // The header is put back in front so that field offsets count from the start of the message.
    std::memcpy(receive_buffer_.data(), header, 4);
    if (!RecvAll(fd_, receive_buffer_.data() + 4, length - 4)) break;
    HandleMessage(receive_buffer_.data(), length);
  }
  closed_ = true;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stopping_ = true;
  }
  state_changed_.notify_all();
  printer_->Print("closed conn=%d reason=%s", id_, reason);
}

void PhoneConnection::HandleMessage(const uint8_t* data, size_t length) {
  EngineMessage m = DecodeEngineMessage(data, length);
  // A malformed body does not end the connection: its length was valid, so the next header is
  // still found in the right place.
  if (!m.valid) {
    printer_->Print("malformed conn=%d type=%u length=%u name=%s problem=%s", id_, m.type, m.length,
                    EngineTypeName(m.type), Quoted(m.problem).c_str());
    return;
  }
  switch (m.type) {
    case kPingReply:
      printer_->Print("PingReply conn=%d length=%u", id_, m.length);
      break;
    case kVersion:
      printer_->Print("Version conn=%d major=%u minor=%u", id_, m.u[0], m.u[1]);
      break;
    case kErrorReport:
      printer_->Print("ErrorReport conn=%d major=%u minor=%u text=%s", id_, m.u[0], m.u[1],
                      Quoted(m.text).c_str());
      break;
    case kInstanceInfo:
      printer_->Print("InstanceInfo conn=%d count=%u index=%u inuse=%u", id_, m.u[0], m.u[1],
                      m.u[2]);
      break;
    case kEngineButton:
      printer_->Print("Button conn=%d code=%u value=%u", id_, m.u[0], m.u[1]);
      break;
    case kFocus:
      printer_->Print("Focus conn=%d x=%g y=%g flag=%u", id_, double(m.f[0]), double(m.f[1]),
                      m.u[0]);
      break;
    case kEngineFocusDistance:
      printer_->Print("FocusDistance conn=%d n=%u x=%g", id_, m.u[0], double(m.f[0]));
      break;
    case kChallengeResponse: {
      const char* check = "unchecked";
      if (config_.passcode_set && challenge_sent_) {
        // The expected answer is the passcode hash XORed with the nonce; the leading field must be
        // zero as well. Without a passcode or a sent challenge there is nothing to compare, and
        // the result stays "unchecked".
        uint64_t want = PasscodeHash(config_.passcode) ^ challenge_nonce_.load();
        check = (m.response == want && m.u[0] == 0) ? "ok" : "bad";
      }
      printer_->Print("ChallengeResponse conn=%d zero=%u response=0x%016llx check=%s", id_, m.u[0],
                      static_cast<unsigned long long>(m.response), check);
      break;
    }
    case kFormatRequest: {
      // 4: u32 1 | 8: codec | 12: width | 16: height | 20: rate
      printer_->Print("FormatRequest conn=%d one=%u codec=%u width=%u height=%u rate=%g", id_,
                      m.u[0], m.u[1], m.u[2], m.u[3], double(m.f[0]));
      std::lock_guard<std::mutex> lock(state_mutex_);
      // One slot, not a queue: if two requests arrive before StreamLoop wakes, it sees only the
      // later one.
      request_pending_ = true;
      paused_ = false;
      request_codec_ = m.u[1];
      request_format_ = {m.u[2], m.u[3], m.f[0]};
      // Set once per connection, so tags keep counting from the first request when the format
      // changes.
      if (!origin_set_) {
        origin_ = Clock::now();
        origin_set_ = true;
      }
      state_changed_.notify_all();
      break;
    }
    case kFrameFeedback:
      HandleFrameFeedback(m.tag_bits, m.f[0], m.f[1], m.f[2]);
      break;
    default:
      printer_->Print("Unknown conn=%d type=%u length=%u", id_, m.type, m.length);
      break;
  }
}

void PhoneConnection::HandleFrameFeedback(uint32_t tag_bits, float tag, float decode,
                                          float present) {
  double latency_ms = -1;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (origin_set_) {
      // Tags are seconds since origin_, so a tag of 2.000 reported at 2.045 gives 45 ms. Without
      // an origin the latency stays -1 and is left out of the statistics.
      double since = std::chrono::duration<double>(Clock::now() - origin_).count();
      latency_ms = (since - double(tag)) * 1000.0;
    }
  }
  bool known = IsKnownTag(tag_bits);
  stats_->feedback++;
  if (!known) stats_->unknown_tags++;
  if (known && latency_ms >= 0) {
    auto us = int64_t(latency_ms * 1000.0);
    stats_->latency_us_sum += us;
    int64_t prev = stats_->latency_us_max.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, so with us = 45000 the
    // loop ends if another thread has meanwhile stored 50000.
    while (us > prev && !stats_->latency_us_max.compare_exchange_weak(prev, us)) {
    }
  }
  printer_->Print(
      "FrameFeedback conn=%d tag=%.6f tag_bits=0x%08x decode=%.6f present=%.6f latency_ms=%.2f "
      "known=%d",
      id_, double(tag), tag_bits, double(decode), double(present), latency_ms, known ? 1 : 0);
}

void PhoneConnection::RememberTag(uint32_t bits) {
  std::lock_guard<std::mutex> lock(tags_mutex_);
  // A ring that overwrites the oldest tag, so feedback arriving after a full turn counts as
  // unknown.
  recent_tags_[next_tag_slot_] = bits;
  next_tag_slot_ = (next_tag_slot_ + 1) % recent_tags_.size();
}

bool PhoneConnection::IsKnownTag(uint32_t bits) {
  if (bits == 0) return false;
  std::lock_guard<std::mutex> lock(tags_mutex_);
  return std::find(recent_tags_.begin(), recent_tags_.end(), bits) != recent_tags_.end();
}

bool PhoneConnection::SendOneFrame(VideoEncoder* encoder, int64_t index) {
  double since;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    since = std::chrono::duration<double>(Clock::now() - origin_).count();
  }
  // Tags are capture times; strictly increasing even across a format change.
  float tag = float(since);
  // Two pictures may round to the same float; the next representable value keeps them apart. After
  // 2.5 that is about 0.00000024 s later.
  if (!(tag > last_tag_)) tag = std::nextafter(last_tag_, 1e30f);
  last_tag_ = tag;

  AVFrame* picture = encoder->Picture();
  if (picture == nullptr) return false;
  DrawPicture(config_.picture, &camera_picture_, since, picture->width, picture->height,
              picture->data[0], picture->linesize[0], picture->data[1], picture->linesize[1],
              picture->data[2], picture->linesize[2]);
  // The encoder may return an earlier picture than the one just given. If picture 7 goes in and 5
  // comes out, the tag is looked up in slot 5, provided the ring has not yet reused it.
  pending_tags_[size_t(index) % pending_tags_.size()] = tag;
  const uint8_t* data = nullptr;
  size_t size = 0;
  int64_t carried = index;
  bool key = false;
  std::string error;
  if (!encoder->Encode(index, &data, &size, &carried, &key, &error)) {
    printer_->Print("error conn=%d encoder=%s", id_, Quoted(error).c_str());
    return false;
  }
  // No output for this picture is not a failure, so the stream goes on.
  if (size == 0) return true;
  // The tag is the capture time of the picture this access unit carries.
  if (carried >= 0 && carried <= index && index - carried < int64_t(pending_tags_.size()))
    tag = pending_tags_[size_t(carried) % pending_tags_.size()];
  uint8_t header[8];
  VideoDataHeader(header, tag, size);
  // Read back from the header so that feedback is matched on the exact bits sent, not on a rounded
  // decimal. Remembering them before Send means a quick reply already finds its tag.
  uint32_t bits = GetU32(header + 4);
  RememberTag(bits);
  // Wall clock: a consumer in another process (or under Wine) notes its pictures on the same one.
  const double sent_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!Send(header, 8, data, size)) return false;
  // Counted in *stats_, which the creator supplies, so the first-picture line follows that counter
  // and not this stream's index.
  int64_t total = ++stats_->frames_sent;
  if (config_.verbose || total == 1) {
    printer_->Print("VideoData conn=%d frame=%lld tag=%.6f tag_bits=0x%08x bytes=%zu key=%d sent_at=%.6f",
                    id_, static_cast<long long>(carried), double(tag), bits, size, key ? 1 : 0, sent_at);
  }
  return true;
}

void PhoneConnection::StreamLoop() {
  VideoEncoder encoder;
  bool streaming = false;
  int64_t index = 0;
  Clock::duration period{};
  Clock::time_point next{};
  std::unique_lock<std::mutex> lock(state_mutex_);
  while (!stopping_) {
    if (!streaming) {
      // When idle, only a new request or the end wakes the loop; after a pause the stream
      // therefore restarts with a freshly opened encoder and index 0.
      state_changed_.wait(lock, [&] { return stopping_ || request_pending_; });
    } else {
      state_changed_.wait_until(lock, next,
                                [&] { return stopping_ || request_pending_ || paused_; });
    }
    if (stopping_) break;
    if (paused_ && streaming && !request_pending_) {
      streaming = false;
      printer_->Print("stream-paused conn=%d", id_);
      continue;
    }
    if (request_pending_) {
      // Cleared before unlocking, so a request that arrives while the encoder opens is kept for
      // the next round.
      request_pending_ = false;
      uint32_t codec = request_codec_;
      Format f = request_format_;
      lock.unlock();
      streaming = false;
      if (config_.video) {
        // Rounds down to even sizes, which the half-size chroma planes need: 1281x721 becomes
        // 1280x720.
        int w = int(f.width) & ~1, h = int(f.height) & ~1;
        std::string error;
        if (encoder.Open(codec, w, h, f.rate, config_.slices, &error)) {
          streaming = true;
          index = 0;
          double rate = f.rate > 0.5f ? double(f.rate) : 30.0;
          period = std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(1.0 / rate));
          next = Clock::now();
          printer_->Print("stream-start conn=%d codec=%u width=%d height=%d rate=%g", id_, codec, w,
                          h, rate);
        } else {
          printer_->Print("error conn=%d stream=%s", id_, Quoted(error).c_str());
        }
      }
      lock.lock();
      continue;
    }
    if (!streaming || Clock::now() < next) continue;
    // Drawing, encoding and sending run unlocked, so the reader can still record requests and the
    // destructor can still set stopping_.
    lock.unlock();
    if (config_.frames_limit > 0 && stats_->frames_sent.load() >= config_.frames_limit) {
      printer_->Print("stream-limit conn=%d frames=%lld", id_,
                      static_cast<long long>(stats_->frames_sent.load()));
      streaming = false;
    } else if (!SendOneFrame(&encoder, index++)) {
      streaming = false;
    } else {
      // At 30 pictures a second, one due at 0 ms and finished at 50 ms leaves the next due at 33
      // ms, so it goes out at once; finished at 80 ms, it is over a period late and the schedule
      // starts afresh.
      next += period;
      // Fell behind (slow encoder or busy machine): restart the schedule rather than burst.
      if (Clock::now() > next + period) next = Clock::now();
    }
    lock.lock();
  }
}

void PhoneConnection::AudioLoop() {
  ToneEncoder tone(config_.audio_hz);
  if (!tone.ok()) {
    printer_->Print("error conn=%d audio=\"opus encoder\"", id_);
    return;
  }
  // Each packet holds 20 ms of sound whatever the speed; at audio_speed 2 one leaves every 10 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(20.0 / config_.audio_speed));
  std::unique_lock<std::mutex> lock(state_mutex_);
  // Sound starts with the stream, at the first FormatRequest.
  state_changed_.wait(lock, [&] { return stopping_ || origin_set_; });
  auto next = Clock::now();
  while (!stopping_) {
    if (state_changed_.wait_until(lock, next, [&] { return stopping_; })) break;
    if (paused_) {
      state_changed_.wait(lock, [&] { return stopping_ || !paused_; });
      // Time spent paused is not made up with a burst of packets.
      next = Clock::now();
      continue;
    }
    lock.unlock();
    const uint8_t* packet = nullptr;
    size_t size = tone.Next(&packet);
    if (size > 0) {
      uint8_t header[8];
      AudioDataHeader(header, size);
      if (!Send(header, 8, packet, size)) break;
      if (++stats_->audio_packets == 1)
        printer_->Print("AudioData conn=%d bytes=%zu rate=48000 ms=20", id_, size);
    }
    // wait_until returns at once for a time already past, so after a 300 ms stall at normal speed
    // about 15 packets leave back to back.
    next += period;
    // A phone's microphone keeps its rate: packets that fell behind go out at once (the engine
    // trims a backlog), rather than being skipped, which would leave a hole. Only a long stall
    // restarts the schedule.
    if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();
    lock.lock();
  }
}

}  // namespace sim
