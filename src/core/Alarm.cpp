#include "core/Alarm.hpp"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/Destruct.hpp"
#include "core/ErrnoGuard.hpp"

namespace Orvane {
namespace {

volatile sig_atomic_t g_rang = 0;

extern "C" void on_alarm(int) { g_rang = 1; }

double monotonic_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double timer_left() {
    struct itimerval it {};
    ::getitimer(ITIMER_REAL, &it);
    return static_cast<double>(it.it_value.tv_sec) + static_cast<double>(it.it_value.tv_usec) / 1e6;
}

void set_timer(double seconds) {
    struct itimerval it {};
    if (seconds > 0) {
        double whole = std::floor(seconds);
        it.it_value.tv_sec = static_cast<time_t>(whole);
        it.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
        if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0) it.it_value.tv_usec = 1;
    }
    ::setitimer(ITIMER_REAL, &it, nullptr);
}

}  // namespace

Alarm::Alarm(int seconds, Action action) : creation_time_(monotonic_now()), action_(std::move(action)) {
    ErrnoGuard keep;
    // What the earlier alarm has left, in whole seconds as alarm() counts
    // them; it is disarmed here and re-armed from this figure at the end.
    previous_left_ = ::alarm(0);
    ::sigaction(SIGALRM, nullptr, &previous_action_);
    if (action_) {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: waits end with EINTR so that callers can poll
        g_rang = 0;
        ::sigaction(SIGALRM, &sa, nullptr);
        handler_installed_ = true;
    }
    arm(seconds);
}

Alarm::Alarm(double seconds, Action action) : Alarm(0, std::move(action)) { arm(seconds); }

Alarm::~Alarm() {
    if (Destruct::in_dangerous_global_destruction()) return;
    ErrnoGuard keep;
    // Disarmed before the old handler comes back, so that our alarm cannot
    // reach a handler that does not expect it.
    set_timer(0);
    if (handler_installed_) ::sigaction(SIGALRM, &previous_action_, nullptr);
    if (previous_left_ > 0) {
        auto elapsed = static_cast<long long>(std::floor(monotonic_now() - creation_time_));
        ::alarm(restore_seconds(previous_left_, elapsed));
    }
}

void Alarm::arm(int seconds) {
    length_ = seconds < 0 ? 0 : seconds;
    start_ = monotonic_now();
    set_timer(0);
    ::alarm(static_cast<unsigned>(length_));
}

void Alarm::arm(double seconds) {
    length_ = seconds < 0 ? 0 : seconds;
    start_ = monotonic_now();
    set_timer(length_);
}

double Alarm::set(int seconds) {
    double left = timer_left();
    arm(seconds);
    return left;
}

double Alarm::set(double seconds) {
    double left = timer_left();
    arm(seconds);
    return left;
}

double Alarm::get_remaining() const { return length_ - std::floor(monotonic_now() - start_); }

bool Alarm::poll() {
    if (!g_rang) return false;
    g_rang = 0;
    if (action_) action_();
    return true;
}

bool Alarm::rang() { return g_rang != 0; }

unsigned Alarm::restore_seconds(unsigned previous_left, long long elapsed) {
    long long left = static_cast<long long>(previous_left) - elapsed;
    return left <= 0 ? 1u : static_cast<unsigned>(left);
}

}  // namespace Orvane
