// mutex.pml - the word protocol of the library's own locks (os_mutex_lock
// with take_own_word and lock_slowly, os_mutex_unlock with leave_own_word
// and unlock_slowly, in libport/source/os/posix/
// port_os_posix.cpp), step by step, for THREADS users of one counted record
// that holds the mutex: each locks it, drops its reference and unlocks it
// (twice, the first time keeping the reference), and the user that dropped
// the last one destroys the record after its unlock.
// Checked: mutual exclusion; no access to the record by another user after
// the destroy (every step that reads or writes the word or the counter
// asserts it; the kernel's wake-up call on a freed address does not); no run
// that ends with a user asleep (an invalid end state: the lock is free and
// nobody is left to wake it).  Atomic blocks are single atomic instructions
// or a load and the compare-exchange that succeeds on it (a failed one goes
// round again, which the loops allow).  Spins and pauses are choices to go
// round again.
// threads: 2 3
// faults: FAULT_LATE_WRITE
// FAULT_LATE_WRITE is the unlock that let go first and then marked, raised
// and took back the wake-up in the word (wake_a_sleeper before it was
// changed): its write after a wake-up that found nobody reaches a record
// already destroyed.

#ifndef THREADS
#define THREADS 2
#endif

bit locked;        // kLocked
bit waking;        // kWaking
bit unlocking;     // kUnlocking
bit nobody;        // kNobody
byte sleepers;     // the count above kSleeper
byte wakes;        // os_mutex::wakes, the sleepers' futex word
bit asleep[THREADS];  // in the kernel, queued on &wakes
bit destroyed;
byte strays = 1;       // stray wake-ups left
byte users = THREADS;  // the record's references, guarded by the mutex
byte inside;           // users between lock and unlock

#define access assert(!destroyed)

// futex_wake_one on &wakes (os_hooks.sync_wake): the kernel, no access.
inline futex_wake_one(woke) {
  atomic {
    woke = false;
    i = 0;
    do
    :: i < THREADS && asleep[i] -> asleep[i] = false; woke = true; break
    :: i < THREADS && !asleep[i] -> i++
    :: i < THREADS && asleep[i] && ((i + 1 < THREADS && asleep[i + 1]) || (i + 2 < THREADS && asleep[i + 2])) ->
       i++  // the kernel may pick another sleeper
    :: i == THREADS -> break
    od
  }
}

proctype user(byte me) {
  bit reg;        // leaving & kSleeper
  bit own;        // leaving & kWaking
  bit deferred;   // lock_slowly's deferred
  bit woke;
  bit last;
  byte w;         // wakes as read at the top of lock_slowly's loop
  byte i;
  byte round = 0;

again:
  // take_own_word: the load and the compare-exchange of the fast path.
  atomic {
    access;
    if
    :: !locked && !nobody -> locked = true; goto held
    :: else -> skip
    fi
  }
  // lock_slowly
  reg = false; own = false; deferred = false;
slow:
  atomic { access; w = wakes }  // wakes, read before the word
  atomic {
    access;
    if
    // a registered locker's claim is due first, as lock_slowly's own order has it
    :: !locked && !reg && nobody && !deferred ->
       deferred = true; goto slow  // leave it to the registered ones for one poll gap
    :: !locked && !(!reg && nobody && !deferred) ->
       locked = true;
       if :: own -> waking = false; own = false :: else -> skip fi;
       // a registered locker that takes the lock while the bit waits for a
       // claim takes it off too (unclaimed in lock_slowly)
       if :: reg && nobody -> waking = false; nobody = false :: else -> skip fi;
       if :: reg -> sleepers--; reg = false :: else -> skip fi;
       goto held
    :: locked && unlocking -> goto slow  // spin until the holder lets go
    :: locked && !unlocking && reg && !own && nobody ->
       nobody = false; own = true; goto slow  // claims the waking bit nobody was woken for
    :: locked && !unlocking && !(reg && !own && nobody) -> goto slow  // a poll
    :: locked && !unlocking && !(reg && !own && nobody) ->
       // registers, or gives the waking bit up, in the exchange before the sleep
       if :: !reg -> sleepers++; reg = true :: else -> skip fi;
       if :: own -> waking = false; own = false :: else -> skip fi
    fi
  }
  // futex_wait(&m->wakes, w): the kernel compares and queues in one step.
  // A signal may end the wait instead, not woken (the test's nudge); it is
  // taken here, before the sleep, so that a run with a user asleep for
  // ever still ends and is reported.
  // A stray wake-up, meant for an earlier object at the same address, may
  // end it as if woken (once a run, to keep the search small).
  atomic {
    access;
    if
    :: wakes != w -> goto slow  // not woken
    :: wakes == w -> goto slow  // a signal
    :: wakes == w && strays > 0 -> strays--; own = true; goto slow
    :: wakes == w -> asleep[me] = true
    fi
  }
  !asleep[me];
  own = true;  // woken: leaving = kSleeper | kWaking
  goto slow
held:
  atomic { inside++; assert(inside == 1) }
  atomic {
    inside--;
    round++;
    if
    :: round == 2 -> users--; last = (users == 0)
    :: else -> skip
    fi
  }
  // leave_own_word
#ifdef FAULT_LATE_WRITE
  atomic { access; locked = false }  // fetch_sub of the lock bit
  do
  :: atomic {
       access;
       if
       :: sleepers > 0 && !locked && !waking -> waking = true
       :: else -> break
       fi
     }
     atomic { access; wakes++ }
     futex_wake_one(woke);
     if
     :: woke -> break
     :: else -> atomic { access; waking = false }
     fi
  od;
#else
  atomic {
    access;
    if
    :: !waking && !unlocking && !nobody && sleepers == 0 -> locked = false; goto unlocked  // the fast path
    :: else -> skip
    fi
  }
  // unlock_slowly
  atomic {
    access;
    if
    :: sleepers == 0 || waking -> locked = false; goto unlocked
    :: else -> waking = true; unlocking = true
    fi
  }
  atomic { access; wakes++ }
  futex_wake_one(woke);
  atomic {
    access;
    locked = false;
    unlocking = false;
    if
    :: !woke -> nobody = true  // set, not added: a stray wake-up may have taken the waking bit off
    :: else -> skip
    fi
  }
#endif
unlocked:
  if
  :: round < 2 -> goto again
  :: else -> skip
  fi;
  if
  :: last -> destroyed = true  // port_mutex_destroy and port_free by the last user
  :: else -> skip
  fi
}

init {
  atomic {
    byte t = 0;
    do
    :: t < THREADS -> run user(t); t++
    :: else -> break
    od
  }
}
