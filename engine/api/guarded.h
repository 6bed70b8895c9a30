#pragma once
// No exception may reach the host: a failure that could not be had (memory, a thread) makes
// an export do nothing and answer `failed`.

template <typename Result, typename Step>
Result Guarded(Result failed, Step step) noexcept {
  try {
    return step();
  } catch (...) {
    return failed;
  }
}

template <typename Step>
void Guarded(Step step) noexcept {
  try {
    step();
  } catch (...) {
  }
}
