/*
 * Turns argv into a filled SimConfig or an error message. ParseCommandLine lets getopt_long pick
 * out the options in turn and stores their values as they come, so a failure leaves the fields set
 * so far changed. Integers go through ParseInt and command lists through SplitCommands, while
 * formats and the phone id use the wire codec's parsers. If the loop ends without a given id, one
 * is computed from the final name.
 */
#include "tools/phone_simulator/sim_config.h"

#include <getopt.h>

#include <cstdlib>

namespace sim {

// The defaults quoted here are plain text and do not follow the initialisers in SimConfig, so a
// changed default has to be edited in both places.
const char* UsageText() {
  return "usage: phone_simulator [options]\n"
         "  --iface NAME            interface for announcements and listening (default: loopback,\n"
         "                          no announcements)\n"
         "  --bind4 ADDR            IPv4 address to listen on and announce from\n"
         "  --bind6 ADDR            IPv6 address to listen on and announce from\n"
         "  --id HEX32              phone id, 32 hexadecimal digits\n"
         "  --name TEXT             display name (default \"Simulated phone\")\n"
         "  --kind N                kind code (default 2)\n"
         "  --formats LIST          offered formats, e.g. 640x480@30,1280x720@30\n"
         "  --hevc                  offer HEVC in Hello\n"
         "  --picture camera|test   camera-like scene (default) or the flat quadrant picture\n"
         "  --slices N              slices per picture (default 1)\n"
         "  --port N                stream port (default 4699)\n"
         "  --announce-port N       announcement port (default 4697)\n"
         "  --announce-interval MS  multicast period (default 1000)\n"
         "  --no-announce           no multicast announcements\n"
         "  --dnssd                 publish the service \"_zelvowebcam._tcp\" through avahi\n"
         "  --dnssd-name TEXT       its instance name (default: the id's 32 digits, '.', name)\n"
         "  --no-video              answer FormatRequest without streaming\n"
         "  --audio                 also stream an Opus tone (AudioData), 20 ms packets\n"
         "  --audio-hz F            the tone's frequency (default 440)\n"
         "  --audio-speed R         packets per 20 ms of wall time, e.g. 1.005 = 0.5 % fast\n"
         "  --passcode TEXT         check ChallengeResponse against this passcode\n"
         "  --frames N              exit after sending N video frames\n"
         "  --seconds T             exit after T seconds\n"
         "  --on-connect CMDS       commands separated by ';' run after each Hello\n"
         "  --no-stdin              do not read commands from stdin\n"
         "  --quit-on-eof           exit when stdin ends\n"
         "  --verbose               print every VideoData sent\n";
}

// Succeeds only if strtoll consumes the whole text and the value lies in lo..hi; otherwise `out`
// stays untouched. Empty text fails because no digit is consumed. A number too big for long long
// is clamped to the type's limit, which the ranges used below then reject.
static bool ParseInt(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  // Base 0 honours prefixes: "0x10" gives 16 and "010" gives 8.
  long long v = std::strtoll(text, &end, 0);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Cuts at each ';' and drops pieces that are empty or only spaces: "ping;; close" gives "ping" and
// " close", the leading space kept.
static std::vector<std::string> SplitCommands(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal size(), after a final ';' or for empty text; substr then gives an empty piece,
  // which is dropped. The last piece moves pos to size() + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    if (item.find_first_not_of(' ') != std::string::npos) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

bool ParseCommandLine(int argc, char** argv, SimConfig* c, bool* help, std::string* error) {
  // Starts above the character codes so that no option can be mistaken for the '?' that
  // getopt_long returns on an error.
  enum {
    kIface = 1000,
    kBind4,
    kBind6,
    kId,
    kName,
    kKind,
    kFormats,
    kHevc,
    kPort,
    kAnnouncePort,
    kInterval,
    kNoAnnounce,
    kNoVideo,
    kPasscode,
    kFrames,
    kSeconds,
    kOnConnect,
    kNoStdin,
    kVerbose,
    kQuitOnEof,
    kAudio,
    kPicture,
    kSlices,
    kDnssd,
    kDnssdName,
    kAudioHz,
    kAudioSpeed,
    kHelp,
  };
  // With a null third member getopt_long returns the fourth, which the switch below tests. The
  // zero entry must stay last, as it ends the table.
  static const option kOptions[] = {
      {"iface", required_argument, nullptr, kIface},
      {"bind4", required_argument, nullptr, kBind4},
      {"bind6", required_argument, nullptr, kBind6},
      {"id", required_argument, nullptr, kId},
      {"name", required_argument, nullptr, kName},
      {"kind", required_argument, nullptr, kKind},
      {"formats", required_argument, nullptr, kFormats},
      {"hevc", no_argument, nullptr, kHevc},
      {"port", required_argument, nullptr, kPort},
      {"announce-port", required_argument, nullptr, kAnnouncePort},
      {"announce-interval", required_argument, nullptr, kInterval},
      {"no-announce", no_argument, nullptr, kNoAnnounce},
      {"no-video", no_argument, nullptr, kNoVideo},
      {"passcode", required_argument, nullptr, kPasscode},
      {"frames", required_argument, nullptr, kFrames},
      {"seconds", required_argument, nullptr, kSeconds},
      {"on-connect", required_argument, nullptr, kOnConnect},
      {"no-stdin", no_argument, nullptr, kNoStdin},
      {"verbose", no_argument, nullptr, kVerbose},
      {"quit-on-eof", no_argument, nullptr, kQuitOnEof},
      {"audio", no_argument, nullptr, kAudio},
      {"picture", required_argument, nullptr, kPicture},
      {"slices", required_argument, nullptr, kSlices},
      {"dnssd", no_argument, nullptr, kDnssd},
      {"dnssd-name", required_argument, nullptr, kDnssdName},
      {"audio-hz", required_argument, nullptr, kAudioHz},
      {"audio-speed", required_argument, nullptr, kAudioSpeed},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  *help = false;
  bool id_set = false;
  // ParseFormats clears its list first, so --formats replaces these defaults instead of adding to
  // them.
  ParseFormats("640x480@30,1280x720@30", &c->formats);
  // getopt_long keeps its position in this global; setting it makes the scan start at the first
  // argument.
  optind = 1;
  // Keeps getopt_long from printing its own messages, since the text goes back through `error`.
  opterr = 0;
  int opt;
  long long v = 0;
  while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    // optarg is null for options without an argument, and a std::string must not be built from
    // null.
    std::string arg = optarg ? optarg : "";
    switch (opt) {
      case kIface:
        c->iface = arg;
        break;
      case kBind4:
        c->bind4 = arg;
        break;
      case kBind6:
        c->bind6 = arg;
        break;
      case kId:
        // The comma operator stores the message and then yields false as the return value; many
        // checks below use the same form.
        if (!ParsePhoneId(arg, &c->id)) return *error = "--id needs 32 hexadecimal digits", false;
        id_set = true;
        break;
      case kName:
        // PutName copies at most 255 bytes into its 256-byte field, so a longer name would be cut
        // in messages.
        if (arg.size() > 255) return *error = "--name is longer than 255 bytes", false;
        c->name = arg;
        break;
      case kKind:
        if (!ParseInt(arg.c_str(), 0, 65535, &v)) return *error = "--kind needs 0..65535", false;
        c->kind = uint16_t(v);
        break;
      case kFormats:
        if (!ParseFormats(arg, &c->formats))
          return *error = "--formats needs WxH@RATE[,WxH@RATE...]", false;
        break;
      case kHevc:
        c->hevc = true;
        break;
      case kPort:
        if (!ParseInt(arg.c_str(), 1, 65535, &v)) return *error = "--port needs 1..65535", false;
        c->stream_port = uint16_t(v);
        break;
      case kAnnouncePort:
        if (!ParseInt(arg.c_str(), 1, 65535, &v))
          return *error = "--announce-port needs 1..65535", false;
        c->announce_port = uint16_t(v);
        break;
      case kInterval:
        if (!ParseInt(arg.c_str(), 10, 600000, &v))
          return *error = "--announce-interval needs 10..600000 ms", false;
        c->announce_interval_ms = int(v);
        break;
      case kNoAnnounce:
        c->announce = false;
        break;
      case kNoVideo:
        c->video = false;
        break;
      case kPasscode:
        c->passcode = arg;
        // A separate flag lets an empty passcode still count as given.
        c->passcode_set = true;
        break;
      case kFrames:
        // Zero is refused because frames_limit uses it for "no limit".
        if (!ParseInt(arg.c_str(), 1, 1LL << 40, &v)) return *error = "--frames needs N > 0", false;
        c->frames_limit = v;
        break;
      case kSeconds: {
        char* end = nullptr;
        double s = std::strtod(arg.c_str(), &end);
        // Written as !(s > 0) so that NaN, which strtod accepts, is refused too.
        if (end == arg.c_str() || *end != '\0' || !(s > 0))
          return *error = "--seconds needs T > 0", false;
        c->seconds_limit = s;
        break;
      }
      case kOnConnect: {
        auto cmds = SplitCommands(arg);
        // Appends, so repeated --on-connect options add up in order, whereas most other repeated
        // options overwrite the earlier value.
        c->on_connect.insert(c->on_connect.end(), cmds.begin(), cmds.end());
        break;
      }
      case kNoStdin:
        c->read_stdin = false;
        break;
      case kVerbose:
        c->verbose = true;
        break;
      case kAudio:
        c->audio = true;
        break;
      case kAudioHz:
      case kAudioSpeed: {
        char* end = nullptr;
        double x = std::strtod(arg.c_str(), &end);
        const bool hz = opt == kAudioHz;
        // The negated comparisons also refuse NaN. For --audio-speed 3 the lower bound holds, but
        // 3 <= 2.0 does not, so the option fails.
        if (end == arg.c_str() || *end != '\0' || !(x >= (hz ? 20.0 : 0.5)) || !(x <= (hz ? 20000.0 : 2.0)))
          return *error = hz ? "--audio-hz needs 20..20000" : "--audio-speed needs 0.5..2", false;
        (hz ? c->audio_hz : c->audio_speed) = x;
        // Either tuning option switches the tone on by itself, without --audio.
        c->audio = true;
        break;
      }
      case kPicture:
        if (arg == "camera") {
          c->picture = PictureKind::kCamera;
        } else if (arg == "test") {
          c->picture = PictureKind::kTest;
        } else {
          return *error = "--picture needs camera or test", false;
        }
        break;
      case kSlices:
        if (!ParseInt(arg.c_str(), 1, 32, &v)) return *error = "--slices needs 1..32", false;
        c->slices = int(v);
        break;
      case kQuitOnEof:
        c->quit_on_eof = true;
        break;
      case kDnssd:
        c->dnssd = true;
        break;
      case kDnssdName:
        // A DNS-SD instance name is a single DNS label, which holds at most 63 bytes. Empty is
        // refused because an empty dnssd_name selects the derived name.
        if (arg.empty() || arg.size() > 63) return *error = "--dnssd-name needs 1..63 bytes", false;
        c->dnssd = true;
        c->dnssd_name = arg;
        break;
      case kHelp:
        *help = true;
        // Returns at once: later arguments are not checked and no id is derived.
        return true;
      // getopt_long has already moved optind past the rejected word, so argv[optind - 1] names it.
      default:
        *error = std::string("unknown or incomplete option: ") + argv[optind - 1];
        return false;
    }
  }
  if (optind < argc) return *error = std::string("unexpected argument: ") + argv[optind], false;
  // Done after the loop so that --name counts wherever it stands on the command line.
  if (!id_set) {
    // A stable id derived from the name, so that a rerun is the same phone.
    uint64_t a = PasscodeHash(c->name + "#id");
    uint64_t b = PasscodeHash(c->name + "#id2");
    for (int i = 0; i < 8; ++i) {
      // Low byte first: id[0] is the lowest byte of a and id[8] that of b, whatever the host's
      // byte order.
      c->id[i] = uint8_t(a >> (8 * i));
      c->id[8 + i] = uint8_t(b >> (8 * i));
    }
  }
  return true;
}

}  // namespace sim
