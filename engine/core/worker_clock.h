#pragma once

// Where a camera instance's worker reads the time and waits out its tick. The engine uses the
// platform's monotonic clock; tests put in a clock they move by hand.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual double Now() = 0;  // seconds
  virtual void Sleep(int ms) = 0;

  static WorkerClock& System();
};
