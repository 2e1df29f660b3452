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
//   base::keep_freed_memory();       // first thing in main
//   ...
//   base::give_back_freed_memory();  // after a long answer is out
void keep_freed_memory();
void give_back_freed_memory();

}  // namespace nolvi::base
