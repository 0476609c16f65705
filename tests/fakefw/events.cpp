// Events, timers, Stall and the other services that pass time. Time is a
// fake clock: nothing sleeps.
#include <cstdio>

#include "fakefw/internal.h"

namespace fakefw {

// Runs events and timers on a clock that moves only when a service passes time. Stall and
// WaitForEvent both go through advance_clock, which fires due timers in time order and calls their
// notify functions on the caller's stack. Events are owned by the firmware state, and the handles
// given out are pointers to them, looked up again on each call. Services that return a status
// first ask enter_boot_service, which counts the call and refuses it once boot services have
// ended.
static constexpr EFI_GUID kExitBootServicesGroup = {
    0x27abf055, 0xb1b8, 0x4c26, {0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf}};

// Compares the handle with the live events before anything dereferences it, so a closed or
// invented handle gives nullptr instead of a wild read.
static Event *find_event(EFI_EVENT event) {
    for (auto &e : fw().state->events)
        if (e.get() == event) return e.get();
    return nullptr;
}

Event *new_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context) {
    auto e = std::make_unique<Event>();
    e->type = type;
    e->tpl = tpl;
    e->notify = notify;
    e->context = context;
    e->exit_boot_services = type == EVT_SIGNAL_EXIT_BOOT_SERVICES;
    fw().state->events.push_back(std::move(e));
    return fw().state->events.back().get();
}

// A notify-signal event runs its callback at once and keeps no state. Any other event latches
// signaled until poll consumes it.
static void signal(Event *e) {
    if (e->type & EVT_NOTIFY_SIGNAL) {
        if (e->notify) e->notify(e, e->context);
    } else {
        e->signaled = true;
    }
}

static void signal_with_group(Event *e) {
    if (!e->has_group) {
        signal(e);
        return;
    }
    // Collected first, because a callback may create an event and so grow the list while it is
    // being walked.
    std::vector<Event *> members;
    for (auto &other : fw().state->events)
        if (other->has_group && efi_guid_equal(other->group, e->group)) members.push_back(other.get());
    for (Event *m : members) signal(m);
}

void signal_exit_boot_services_events() {
    std::vector<Event *> members;
    for (auto &e : fw().state->events)
        if (e->exit_boot_services) members.push_back(e.get());
    for (Event *m : members)
        if (m->notify) m->notify(m, m->context);
}

// Moves time forward by the delta, firing each due timer at its own moment. From 0 with a delta of
// 100, a periodic timer of 40 fires at 40 and 80, is left due at 120, and the clock ends at 100.
// On equal times the event created first wins, since the comparison is strict.
void advance_clock(UINT64 delta_100ns) {
    FakeFirmware &f = fw();
    UINT64 target = f.clock.now_100ns + delta_100ns;
    for (int firings = 0;; firings++) {
        Event *next = nullptr;
        for (auto &e : f.state->events)
            if (e->timer_armed && e->fire_at <= target && (!next || e->fire_at < next->fire_at)) next = e.get();
        if (!next) break;
        // A timer that is already overdue fires without turning the clock back.
        if (next->fire_at > f.clock.now_100ns) f.clock.now_100ns = next->fire_at;
        // The count covers all timers in this call. Past 1000 firings a periodic timer is set
        // beyond the target, so a period of 1 cannot keep the loop going for millions of rounds.
        if (next->period && firings < 1000)
            next->fire_at += next->period;
        else if (next->period)
            next->fire_at = target + next->period;  // a fast periodic timer: skip ahead
        else
            next->timer_armed = false;
        // Signaled only after the timer is rearmed or disarmed, so a callback that calls SetTimer
        // on its own event has the last word.
        signal(next);
    }
    f.clock.now_100ns = target;
}

// ---- services

static EFI_TPL EFIAPI raise_tpl(EFI_TPL new_tpl) {
    enter_boot_service("RaiseTPL");
    EFI_TPL old = fw().state->tpl;
    fw().state->tpl = new_tpl;
    return old;
}

static void EFIAPI restore_tpl(EFI_TPL old_tpl) {
    enter_boot_service("RestoreTPL");
    fw().state->tpl = old_tpl;
}

static EFI_STATUS create(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event,
                         const EFI_GUID *group) {
    if (!event) return EFI_INVALID_PARAMETER;
    bool wait = type & EVT_NOTIFY_WAIT, sig = type & EVT_NOTIFY_SIGNAL;
    if (wait && sig) return EFI_INVALID_PARAMETER;
    // Either notify flag needs a callback and one of the three listed levels; without a flag both
    // arguments go unchecked.
    if ((wait || sig) &&
        (!notify || (notify_tpl != TPL_CALLBACK && notify_tpl != TPL_NOTIFY && notify_tpl != TPL_APPLICATION)))
        return EFI_INVALID_PARAMETER;
    // These two types already name what signals them, so they cannot join a group as well.
    if (group && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
        return EFI_INVALID_PARAMETER;
    Event *e = new_event(type, notify_tpl, notify, context);
    if (group) {
        e->has_group = true;
        e->group = *group;
        // Membership in this group counts the same as the dedicated type:
        // signal_exit_boot_services_events looks only at the flag.
        if (efi_guid_equal(*group, kExitBootServicesGroup)) e->exit_boot_services = true;
    }
    *event = e;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void *context,
                                      EFI_EVENT *event) {
    if (!enter_boot_service("CreateEvent")) return EFI_UNSUPPORTED;
    return create(type, notify_tpl, notify, context, event, nullptr);
}

static EFI_STATUS EFIAPI create_event_ex(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                         const EFI_GUID *event_group, EFI_EVENT *event) {
    if (!enter_boot_service("CreateEventEx")) return EFI_UNSUPPORTED;
    return create(type, notify_tpl, notify, const_cast<void *>(context), event, event_group);
}

static EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
    if (!enter_boot_service("SetTimer")) return EFI_UNSUPPORTED;
    Event *e = find_event(event);
    if (!e || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
    UINT64 now = fw().clock.now_100ns;
    e->timer_armed = type != TimerCancel;
    // A periodic trigger time of 0 becomes one 100 ns tick, because advance_clock reads a period
    // of 0 as one-shot.
    e->period = type == TimerPeriodic ? (trigger_time ? trigger_time : 1) : 0;
    // A relative time of 0 is due now, yet fires only at the next advance_clock, as setting a
    // timer passes no time.
    e->fire_at = now + (type == TimerPeriodic ? e->period : trigger_time);
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
    if (!enter_boot_service("SignalEvent")) return EFI_UNSUPPORTED;
    Event *e = find_event(event);
    if (!e) return EFI_INVALID_PARAMETER;
    signal_with_group(e);
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
    if (!enter_boot_service("CloseEvent")) return EFI_UNSUPPORTED;
    auto &events = fw().state->events;
    for (auto it = events.begin(); it != events.end(); ++it)
        if (it->get() == event) {
            if ((*it)->key_event) return EFI_INVALID_PARAMETER;  // owned by ConIn
            events.erase(it);
            return EFI_SUCCESS;
        }
    return EFI_INVALID_PARAMETER;
}

// One look at an event, without passing time.
static bool poll(Event *e) {
    // Key readiness comes from the input queue and is not consumed here. For other events a wait
    // callback gets the chance to signal the event first, and a signaled event is reset by being
    // seen, so one signal satisfies one check.
    if (e->key_event) return key_ready();
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT) && e->notify) e->notify(e, e->context);
    if (!e->signaled) return false;
    e->signaled = false;
    return true;
}

static EFI_STATUS EFIAPI check_event(EFI_EVENT event) {
    if (!enter_boot_service("CheckEvent")) return EFI_UNSUPPORTED;
    Event *e = find_event(event);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    return poll(e) ? EFI_SUCCESS : EFI_NOT_READY;
}

static EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
    if (!enter_boot_service("WaitForEvent")) return EFI_UNSUPPORTED;
    if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
    // All handles are resolved before any is polled, so a bad one is reported by its index without
    // consuming another event's signal.
    std::vector<Event *> list;
    for (UINTN i = 0; i < count; i++) {
        Event *e = find_event(events[i]);
        if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
        list.push_back(e);
    }
    FakeFirmware &f = fw();
    // Polls in array order, so the lowest index wins when several are ready. If none is, the clock
    // jumps to the earliest key or timer and polling starts again.
    for (;;) {
        for (UINTN i = 0; i < count; i++)
            if (poll(list[i])) {
                *index = i;
                return EFI_SUCCESS;
            }
        // Skip ahead to the first moment one of them can become signaled.
        bool found = false;
        UINT64 at = 0;
        for (Event *e : list) {
            UINT64 t;
            // On success next_key_time has filled t, so this branch is empty. With no key queued,
            // the event is still considered for its timer.
            if (e->key_event && next_key_time(&t)) {
            } else if (e->timer_armed) {
                t = e->fire_at;
            } else {
                continue;
            }
            if (!found || t < at) at = t;
            found = true;
        }
        if (!found) {
            // host_halt leaves by longjmp, past this frame's destructors.
            std::vector<Event *>().swap(list);
            host_halt("WaitForEvent: none of the events can ever be signaled");
        }
        // The moment may already have passed, for example with a relative timer of 0. The delta is
        // then 0, but advance_clock must still run to fire it.
        UINT64 delta = at > f.clock.now_100ns ? at - f.clock.now_100ns : 0;
        f.clock.waited_100ns += delta;
        advance_clock(delta);
    }
}

static EFI_STATUS EFIAPI stall(UINTN microseconds) {
    if (!enter_boot_service("Stall")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    f.clock.stalled_us += microseconds;
    f.clock.stalls.push_back(microseconds);
    // One microsecond is ten clock units: a stall of 50 moves the clock by 500. Due timers fire
    // before the limit below is checked.
    advance_clock((UINT64)microseconds * 10);
    if (f.clock.stalled_us > f.clock.stall_limit_us) host_halt("Stall: fake time stalled beyond clock.stall_limit_us");
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout, UINT64, UINTN, CHAR16 *) {
    if (!enter_boot_service("SetWatchdogTimer")) return EFI_UNSUPPORTED;
    fw().clock.watchdog_calls++;
    fw().clock.last_watchdog_timeout = timeout;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *count) {
    if (!enter_boot_service("GetNextMonotonicCount")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    if (!count) return EFI_INVALID_PARAMETER;
    // An injected failure returns before the increment, so it uses up no count.
    if (f.monotonic_status != EFI_SUCCESS) return f.monotonic_status;
    *count = f.monotonic_count++;
    return EFI_SUCCESS;
}

// The constructor computes the table's CRC after this has run; a pointer changed later would leave
// that CRC stale.
void init_event_services(EFI_BOOT_SERVICES &bs) {
    bs.RaiseTPL = raise_tpl;
    bs.RestoreTPL = restore_tpl;
    bs.CreateEvent = create_event;
    bs.CreateEventEx = create_event_ex;
    bs.SetTimer = set_timer;
    bs.WaitForEvent = wait_for_event;
    bs.SignalEvent = signal_event;
    bs.CloseEvent = close_event;
    bs.CheckEvent = check_event;
    bs.Stall = stall;
    bs.SetWatchdogTimer = set_watchdog_timer;
    bs.GetNextMonotonicCount = get_next_monotonic_count;
}

}  // namespace fakefw
