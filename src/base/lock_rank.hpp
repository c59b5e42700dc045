#pragma once
// The lock order as ranks: a mutex taken while others are held must rank above every ranked one
// the thread holds. A debug build checks it at each lock (base/mutex.hpp) and aborts, naming
// both mutexes, on a lock of lower or equal rank, so every test of the dev build checks the
// order, not only the programs ThreadSanitizer runs. Mutexes without a written order stay
// unranked and are not checked.
//
//   base::Mutex mutex_{base::lock_rank::SESSION};

namespace orv::base {

struct LockRank {
  int level = 0;  // 0: unranked
  const char* name = "";
};

namespace lock_rank {

// The broker: the sessions table, then a session, then what the session hands a feed to or
// wakes. A connection writer's thread runs each step of a pull under its feeds' lock, then
// takes that feed's queue and the ring, then its own lock to queue what the feed gave.
inline constexpr LockRank SESSIONS_TABLE{10, "sessions table"};
inline constexpr LockRank SESSION{20, "session"};
inline constexpr LockRank CONN_WRITER_FEEDS{30, "connection writer's feeds"};
inline constexpr LockRank SUBSCRIBER_QUEUE{40, "subscriber queue"};
inline constexpr LockRank OUTPUT_RING{50, "output ring"};
inline constexpr LockRank CONN_WRITER_ROOM_HOOKS{60, "connection writer's room hooks"};
inline constexpr LockRank CONN_WRITER{70, "connection writer"};

// The network host (nethost/nethost_shared.hpp): the budget's pass, then the streams table (or
// the connections table: the two share a rank, as they are never held together), then one
// stream ring or the presence hub (again one rank: never two at once), then the budget's
// waiting pumps, then a connection writer. A connection writer's thread pulls a replay under
// its feeds' lock, so a ring ranks above that lock and below the writer's own.
inline constexpr LockRank NET_BUDGET_PASS{23, "network host's retention pass"};
inline constexpr LockRank NET_TABLE{24, "network host's connections or streams table"};
inline constexpr LockRank NET_RING{45, "network stream ring or presence hub"};
inline constexpr LockRank NET_OWED_WAITERS{47, "network host's pumps waiting for the budget"};

// A terminal: one input chunk at a time, then each write to its descriptor. Neither calls out
// while held, so both rank above the broker's.
inline constexpr LockRank TERMINAL_INPUT{80, "terminal input"};
inline constexpr LockRank TERMINAL_WRITE{90, "terminal write"};

}  // namespace lock_rank

}  // namespace orv::base
