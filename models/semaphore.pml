// semaphore.pml - the POSIX semaphore's word protocol (sem_take,
// register_sleeper, sem_wait_until, os_sem_raise and os_sem_wake in
// libport/source/os/posix/port_os_posix.cpp), step by step: the count and
// the number of sleepers in one word, a poster that posts THREADS - 1 units
// and THREADS - 1 waiters that take one each, the first without a time
// limit, the second (with 3 threads) with a limit, waiting again after each
// time-out.  The waiter whose wait takes the last unit destroys the record
// as soon as its wait returns, while the poster may still be in its post.
// Checked: no access to the record by another thread after the destroy
// (the kernel's wake-up call on a freed address is no access); no run that
// ends with a waiter asleep (an invalid end state: a unit is left for it).
// Atomic blocks are single atomic instructions or a load and the
// compare-exchange that succeeds on it; spins are choices to look again.
// threads: 2 3
// faults: FAULT_WAKE_FROM_ZERO FAULT_LATE_READ
// FAULT_WAKE_FROM_ZERO wakes a sleeper only when the count was zero, so the
// second of two posts in a row leaves the second sleeper asleep beside its
// unit.  FAULT_LATE_READ decides the wake-up from a second look at the
// word after the raise, by which time the unit may be taken and the record
// destroyed.

#ifndef THREADS
#define THREADS 2
#endif
#define WAITERS (THREADS - 1)

byte count;      // the low half: the units, and the futex word
byte sleepers;   // the high half
bit asleep[WAITERS];  // in the kernel, queued on the count
byte taken;      // units taken so far (no part of the record)
bit destroyed;

#define access assert(!destroyed)

// sem_take: takes a unit if there is one; `leaving` also takes the caller
// off the sleepers in the same step.  Sets the waiter's `got`.
inline sem_take(leaving) {
  atomic {
    access;
    if
    :: count > 0 ->
       count--;
       sleepers = sleepers - leaving;
       taken++;
       last = (taken == WAITERS);
       got = true
    :: else -> got = false
    fi
  }
}

proctype waiter(byte me; bit timed) {
  bit got;
  bit last;
  bit reg;
  // take_soon: a few looks before the first sleep
  do
  :: sem_take(0); if :: got -> goto done :: else -> skip fi
  :: break
  od;
  sem_take(0);
  if :: got -> goto done :: else -> skip fi;
again:
  // register_sleeper: counted only in the step that sees a zero count
  atomic {
    access;
    if
    :: count == 0 -> sleepers++; reg = true
    :: else -> reg = false
    fi
  }
  if
  :: !reg ->
     sem_take(0);
     if :: got -> goto done :: else -> goto again fi
  :: else -> skip
  fi;
sleep:
  // futex_wait(count word, 0, deadline): compares and queues in one step
  atomic {
    access;
    if
    :: count != 0 -> skip  // not woken
    :: count == 0 -> asleep[me] = true
    fi
  }
  if
  :: !asleep[me] -> skip  // woken, or the count had moved
  :: timed && asleep[me] ->
     // the deadline passed
     atomic { asleep[me] = false };
     sem_take(1);  // a post that came with the deadline
     if :: got -> goto done :: else -> skip fi;
     atomic { access; sleepers-- };
     goto again_after_timeout
  fi;
  sem_take(1);
  if :: got -> goto done :: else -> goto sleep fi;
again_after_timeout:
  // os_sem_timedwait reported the time-out; the caller waits again
  sem_take(0);
  if :: got -> goto done :: else -> goto again fi;
done:
  if
  :: last -> destroyed = true  // port_sem_destroy and port_free by the last taker
  :: else -> skip
  fi
}

proctype poster() {
  byte posted = 0;
  byte before_count;
  byte before_sleepers;
  bit wake;
  byte i;
  do
  :: posted < WAITERS ->
     // os_sem_raise: the count rises in the step that shows the sleepers
     atomic {
       access;
       before_count = count;
       before_sleepers = sleepers;
       count++
     }
#if defined(FAULT_WAKE_FROM_ZERO)
     wake = (before_count == 0 && before_sleepers > 0);
#elif defined(FAULT_LATE_READ)
     atomic { access; wake = (count <= sleepers) }
#else
     wake = (before_count < before_sleepers);
#endif
     // os_sem_wake: futex_wake_one on the count word, the kernel only
     if
     :: wake ->
        atomic {
          i = 0;
          do
          :: i < WAITERS && asleep[i] -> asleep[i] = false; break
          :: i < WAITERS && asleep[i] && i + 1 < WAITERS && asleep[i + 1] -> i++  // or another sleeper
          :: i < WAITERS && !asleep[i] -> i++
          :: i == WAITERS -> break
          od
        }
     :: else -> skip
     fi;
     posted++
  :: else -> break
  od
}

init {
  atomic {
    run poster();
    run waiter(0, false);
#if THREADS > 2
    run waiter(1, true);
#endif
  }
}
