// A scoped process alarm that gives back the alarm it replaced.
//
// The signal handler only records that the alarm rang; the action runs in
// ordinary code, from poll(), so that it may throw. A blocking call is
// interrupted by the alarm (the handler is installed without SA_RESTART), so
// code that waits can poll() when its call returns EINTR.
//
//   Orvane::Alarm alarm(30, [] { Orvane::throw_exception("Timeout", {{"timeout", 30}}); });
//   while (work_left()) { step(); alarm.poll(); }
//   // leaving the scope disarms it and re-arms whatever alarm was pending
//   // before, for what that alarm had left.
#pragma once

#include <signal.h>

#include <functional>

namespace Orvane {

class Alarm {
public:
    using Action = std::function<void()>;

    // Arms the alarm for whole seconds (0: disarmed) or, for a fractional
    // value, with the high-resolution timer. With an action, the alarm's
    // handler is this object's until it is destroyed.
    explicit Alarm(int seconds = 0, Action action = {});
    explicit Alarm(double seconds, Action action = {});
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // Re-arms: whole seconds with alarm(), fractions with the interval timer.
    // Returns what the alarm pending before had left, in seconds.
    double set(int seconds);
    double set(double seconds);

    double get_length() const { return length_; }
    // The length minus the whole seconds elapsed since it was set.
    double get_remaining() const;

    // True when the alarm rang since the last poll; runs the action then.
    bool poll();
    // True when an alarm rang and was not polled yet.
    static bool rang();

    // What an earlier alarm that had `previous_left` whole seconds (as
    // alarm() reports them) gets back after `elapsed` whole seconds: the
    // difference, at least 1 so that it still rings.
    static unsigned restore_seconds(unsigned previous_left, long long elapsed);

private:
    void arm(int seconds);
    void arm(double seconds);

    double length_ = 0;
    double start_ = 0;              // monotonic seconds when set
    double creation_time_ = 0;      // monotonic seconds at creation
    unsigned previous_left_ = 0;    // whole seconds the earlier alarm had left
    struct sigaction previous_action_ {};
    bool handler_installed_ = false;
    Action action_;
};

}  // namespace Orvane
