/* net_channel.pml - the connection manager's channel: its reader word, the
 * hosts inside port_net_wait and the wake-ups of a batch of events
 * (libport/source/port_net_wait.cpp, port_net_frame.cpp publish,
 * port_net_io.cpp update_channels and serve_channel, port_net_table.cpp
 * port_net_channel_free).
 *
 * THREADS host threads each wait until they have taken one event; the
 * network brings as many events to the channel's sockets, one or two at a
 * time; whoever reads the channel (the I/O thread, or the host that holds
 * it) publishes them as one batch.  Checked:
 *   - one host at a time reads the channel's sockets (assertion);
 *   - no lost wake-up: every host gets its event, so no run ends with a
 *     host asleep while an event waits unread (an invalid end state);
 *   - every unit posted to the semaphore is taken by exactly one waiter,
 *     so that none is left to end a later wait early (assertion at the end);
 *   - with FREE, a channel free ends every wait and leaves the same balance.
 * TIMED lets a waiter's sleep end by its time limit (it then leaves without
 * an event), which must not upset the unit balance.  NO_POLLER is a channel
 * without a poller of its own (Windows, or one the system refused): its
 * hosts only sleep and the I/O thread reads it.
 *
 * FAULT_ONE_WAKE: a batch wakes one sleeper when the ring was empty, however
 *   many events it brings (two events, two sleepers: one sleeps on).
 * FAULT_NO_HANDOVER: a leaving reader wakes nobody, so a second waiter
 *   sleeps while no one reads the channel.
 */
// threads: 2 3
// variants: TIMED FREE NO_POLLER
// faults: FAULT_ONE_WAKE FAULT_NO_HANDOVER

#ifndef THREADS
#define THREADS 2
#endif
#define HOSTS THREADS
#define EVENTS HOSTS

/* net_reader */
#define IO   0
#define HOST 1
#define AWAY 2

byte reader = IO;      /* PORT_NET_CHANNEL::reader */
byte queued = 0;       /* PORT_NET_CHANNEL::queued: published events not taken */
byte pending = 0;      /* events in the sockets, not read yet */
byte sleepers = 0;     /* PORT_NET_CHANNEL::sleepers */
byte sem = 0;          /* units of PORT_NET_CHANNEL::signal */
bool host_asleep = 0;  /* PORT_NET_CHANNEL::host_asleep */
bool wakeup = 0;       /* the reading host's wakeup, signalled */
bool in_use = 1;       /* PORT_NET_CHANNEL::in_use (epoch folded in: one free at most) */
byte reading = 0;      /* hosts inside read_as_host */
byte finished = 0;     /* hosts that have returned for good */
byte arrived = 0;      /* events the network has brought */

/* net_wake_sleepers: one compare-and-swap takes the woken off the count,
 * then one post each. */
inline wake_sleepers(count, woken) {
  atomic {
    if
    :: sleepers > 0 && count > 0 ->
       if
       :: sleepers < count -> woken = sleepers
       :: else -> woken = count
       fi;
       sleepers = sleepers - woken
    :: else -> woken = 0
    fi
  }
  do
  :: woken > 0 -> sem++; woken--      /* os_sem_post */
  :: else -> break
  od
}

/* publish and net_wake_for_events: the records become visible (queued is
 * raised), then the reading host is signalled or counted as the taker of
 * one, and sleepers are woken for the rest. */
inline publish(n, others, woken) {
  queued = queued + n;
#ifdef FAULT_ONE_WAKE
  if
  :: queued == n && sleepers > 0 -> others = 1
  :: else -> others = 0
  fi;
  if
  :: reader == HOST && host_asleep -> wakeup = 1
  :: else -> skip
  fi;
#else
  others = n;
  if
  :: reader == HOST ->
     if
     :: host_asleep -> wakeup = 1      /* os_wakeup_signal */
     :: else -> skip
     fi;
     others--
  :: else -> skip
  fi;
#endif
  if
  :: others > 0 && sleepers > 0 -> wake_sleepers(others, woken)
  :: else -> skip
  fi
}

/* stop_sleeping: off the count, or, when a waker took the caller off
 * first, the unit that waker posts. */
inline stop_sleeping() {
  atomic {
    if
    :: sleepers > 0 -> sleepers--; unposted = 0
    :: else -> unposted = 1
    fi
  }
  if
  :: unposted -> atomic { sem > 0 -> sem-- }   /* os_sem_wait */
  :: else -> skip
  fi
}

proctype Host() {
  byte was, n, others, woken;
  bool unposted, took;
#ifdef NO_POLLER
  bool may_read = 0;
#else
  bool may_read = 1;
#endif
wait:                                   /* port_net_wait's loop */
  if
  :: queued > 0 -> goto take            /* net_channel_has_event */
  :: !in_use -> goto gone               /* channel_gone */
  :: else -> skip
  fi;
  atomic {                              /* take_reader */
    if
    :: may_read && reader != HOST -> was = reader; reader = HOST; took = 1
    :: else -> took = 0
    fi
  }
  if
  :: took -> goto read_as_host
  :: else -> skip
  fi;
  sleepers++;                           /* sleep_as_waiter: counted first */
  if
  :: queued > 0 || (may_read && reader != HOST) || !in_use -> stop_sleeping(); goto wait
  :: else -> skip
  fi;
#ifdef TIMED
  if
  :: atomic { sem > 0 -> sem-- }; goto wait     /* os_sem_timedwait: woken */
  :: stop_sleeping(); goto timed_out            /* its time ran out */
  fi;
#else
  atomic { sem > 0 -> sem-- };          /* os_sem_timedwait: woken */
  goto wait;
#endif

read_as_host:
  reading++;
  assert(reading == 1);
  do
  :: queued > 0 || !in_use -> break
  :: else ->
     host_asleep = 1;
     if
     :: queued > 0 -> host_asleep = 0; break    /* the last look before the sleep */
     :: else -> skip
     fi;
     atomic { pending > 0 || wakeup -> wakeup = 0 }   /* os_poller_wait on the channel's poller */
     host_asleep = 0;
     atomic { n = pending; pending = 0 };       /* net_serve_round: the sockets are read */
     if
     :: n > 0 -> publish(n, others, woken)
     :: else -> skip
     fi
  od;
  reading--;
  reader = AWAY;                        /* leave_reader */
#ifndef FAULT_NO_HANDOVER
  if
  :: sleepers > 0 -> wake_sleepers(1, woken)
  :: else -> skip
  fi;
#endif
  goto wait;

take:                                   /* port_net_recv */
  atomic {
    if
    :: queued > 0 -> queued--; took = 1
    :: else -> took = 0
    fi
  }
  if
  :: took -> goto done
  :: else -> goto wait                  /* another host took it first */
  fi;
gone:
timed_out:
done:
  finished++
}

/* The network: the events reach the channel's sockets one or two at a time. */
proctype Net() {
  do
  :: arrived < EVENTS -> pending++; arrived++
  :: arrived + 1 < EVENTS -> pending = pending + 2; arrived = arrived + 2
  :: arrived == EVENTS -> break
  od
}

/* The I/O thread: reads the channel while it is its own (a round begun
 * before a host took the channel ends as it would have), and takes back a
 * channel whose host has been away for the bound (any time, here). */
proctype Io() {
  byte n, others, woken;
  do
  :: reader == IO && pending > 0 ->     /* serve_channel: the channel is its own */
     atomic { n = pending; pending = 0 };
     if
     :: n > 0 -> publish(n, others, woken)
     :: else -> skip
     fi
  :: atomic { reader == AWAY -> reader = IO }   /* update_channels, after kNetHostAwayMs */
  :: finished == HOSTS -> break
  od
}

#ifdef FREE
/* port_net_channel_free: in_use falls, the reading host is signalled and
 * every sleeper is woken. */
proctype Free() {
  byte woken;
  in_use = 0;
  if
  :: reader == HOST -> wakeup = 1
  :: else -> skip
  fi;
  wake_sleepers(255, woken)
}
#endif

init {
  byte i;
  atomic {
    for (i : 1 .. HOSTS) { run Host() }
    run Net();
    run Io();
#ifdef FREE
    run Free();
#endif
  }
  finished == HOSTS;
  /* Every unit posted was taken: none is left to end a later wait early. */
  assert(sem == 0 && sleepers == 0)
}
