#pragma once
// glibc gives threads that allocate at the same moment arenas of their own, up to eight per
// core, and an arena keeps the pages of what was freed in it for its next user. A session's
// threads (capture, encode, GStreamer's streaming and ICE threads) handle frames of
// megabytes: sessions one after another left arena after arena holding free but resident
// memory, and the agent, which runs for weeks, grew by tens of MiB per session. Two arenas
// are what these threads need; and once a session has ended and its threads are joined,
// the free pages go back to the system.
namespace quelbrin::platform {

// At most two malloc arenas for the process. Called first thing in main, before any thread
// exists: an arena once made stays.
void limit_malloc_arenas();

// Hands the free pages of every malloc arena back to the system; blocks while it walks
// them (some milliseconds), so not on a thread that must stay responsive.
void release_freed_memory();

}  // namespace quelbrin::platform
