#pragma once

namespace nolvi::base {

// How the program's malloc heaps keep the memory freed in them, and when
// they give it back to the system.
//
// Each thread allocates from a heap of its own, and glibc returns the free
// top of such a heap only from a free in that same heap, and only when the
// top is larger than the trim threshold. While the program works it keeps
// a high threshold, so that work which frees and asks again (indexing a
// vault, saving a large page) takes no fresh page faults for it
// (keep_freed_memory, once at start). Once a large piece of work is over
// and what it built has been let go of (a long reply written), the free
// memory of every heap goes back at once (give_back_freed_memory), the
// tops of the heaps that threads now ended left behind too.
//
// Giving back takes some milliseconds, and what it returns must be asked
// for again, page by page, by the next piece of work of that size. A
// thread with more to do asks for it to be done once work has paused: on a
// thread of its own, when a second has passed with no more asks
// (give_back_freed_memory_when_quiet); long answers that come one after
// another keep their memory until the last of them is out.
//
// These tune glibc's malloc. Where the build found mimalloc, the nolvi
// executable allocates with it instead (cmake/NolviDeps.cmake): glibc's
// heaps then hold nothing (the calls below reach only them) and mimalloc
// returns freed pages by itself, but only when the thread that owns them
// works again, after a delay. A thread that may go quiet after freeing much
// (a connection's reader, once a long line is let go of) gives back its own
// at once (give_back_this_threads_freed_memory); the worker threads that
// built a long answer keep theirs, a few tens of MiB, until their next job.
//
//   base::keep_freed_memory();                  // first thing in main
//   ...
//   base::give_back_freed_memory_when_quiet();  // after a long answer is out
void keep_freed_memory();
// Gives back at once the free memory of every glibc heap and, where
// mimalloc serves the program, of the calling thread's mimalloc heap.
void give_back_this_threads_freed_memory();
void give_back_freed_memory();
void give_back_freed_memory_when_quiet();

}  // namespace nolvi::base
