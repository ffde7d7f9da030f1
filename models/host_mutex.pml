// host_mutex.pml - the word protocol of a host's mutex (os_mutex_lock with
// take_host_word and lock_sleeping, os_mutex_unlock with leave_host_word,
// for a mutex made by os_mutex_create, in
// libport/source/os/posix/port_os_posix.cpp), step by step, for THREADS
// users of one counted record that holds the mutex: each locks it, drops
// its reference and unlocks it (twice, the first time keeping the
// reference), and the user that dropped the last one destroys the record
// after its unlock.
// Checked: mutual exclusion; no access to the record by another user after
// the destroy (every step that reads or writes the word or the counter
// asserts it; the kernel's wake-up call on a freed address does not); no run
// that ends with a user asleep (an invalid end state: nobody is left to wake
// it).  Atomic blocks are single atomic instructions.
// threads: 2 3
// faults: FAULT_WOKEN_TAKES_IT_LOCKED
// FAULT_WOKEN_TAKES_IT_LOCKED is a locker back from its sleep that takes a
// free lock as plainly locked instead of contended: the unlock then sees no
// contention and leaves another sleeper asleep.

#ifndef THREADS
#define THREADS 2
#endif

#define FREE 0       // kFree
#define LOCKED 1     // kLocked
#define CONTENDED 2  // kContended

byte word = FREE;     // os_mutex::word, the sleepers' futex word
bit asleep[THREADS];  // in the kernel, queued on &word
bit destroyed;
byte users = THREADS;  // the record's references, guarded by the mutex
byte inside;           // users between lock and unlock

#define access assert(!destroyed)

// futex_wake_one on &word (os_hooks.sync_wake): the kernel, no access.
inline futex_wake_one() {
  atomic {
    i = 0;
    do
    :: i < THREADS && asleep[i] -> asleep[i] = false; break
    :: i < THREADS && !asleep[i] -> i++
    :: i < THREADS && asleep[i] && ((i + 1 < THREADS && asleep[i + 1]) || (i + 2 < THREADS && asleep[i + 2])) ->
       i++  // the kernel may pick another sleeper
    :: i == THREADS -> break
    od
  }
}

proctype user(byte me) {
  byte seen;
  bit slept;
  bit last;
  byte i;
  byte round = 0;

again:
  // take_host_word: the compare-exchange of the fast path.
  atomic {
    access;
    if
    :: word == FREE -> word = LOCKED; goto held
    :: else -> skip
    fi
  }
  // lock_sleeping: straight to sleep when the word shows a sleeper already.
  slept = false;
  atomic { access; seen = word }
  if
  :: seen == CONTENDED -> goto sleep
  :: else -> skip
  fi;
take:
  // the exchange that takes a free lock, contended
  atomic {
    access;
    seen = word;
#ifdef FAULT_WOKEN_TAKES_IT_LOCKED
    if
    :: slept && word == FREE -> word = LOCKED
    :: else -> word = CONTENDED
    fi
#else
    word = CONTENDED
#endif
  }
  if
  :: seen == FREE -> goto held
  :: else -> skip
  fi;
sleep:
  // futex_wait(&m->word, kContended): the kernel compares and queues in one
  // step.  A signal may end the wait instead, not woken (the test's nudge).
  atomic {
    access;
    if
    :: word != CONTENDED -> goto take  // not woken
    :: word == CONTENDED -> goto take  // a signal
    :: word == CONTENDED -> asleep[me] = true
    fi
  }
  !asleep[me];
  slept = true;
  goto take;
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
  // leave_host_word: the exchange that frees the lock is the last access.
  atomic { access; seen = word; word = FREE }
  if
  :: seen == CONTENDED -> futex_wake_one()
  :: else -> skip
  fi;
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
