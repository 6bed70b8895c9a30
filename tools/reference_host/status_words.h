#pragma once
// What the numbers of the engine's status callback mean, in words a person understands, with
// what to do about them. Negative codes are open results of an instance's camera output; 0 to 4
// are phone states (0 is also a successful open).

struct StatusWords {
  const char* name;    // short, for logs: "streaming"
  const char* words;   // what it means
  const char* advice;  // what to do; empty when nothing needs doing
};

StatusWords DescribeStatus(int code);

// Phone states as the status callback reports them.
enum PhoneState { kPhoneIdle = 0, kPhoneFailed = 1, kPhoneConnecting = 2, kPhoneStreaming = 3,
                  kPhonePasscodeRequired = 4 };
