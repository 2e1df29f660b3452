#include "client/base/heap_memory.hpp"
#include "client/lib/entry.hpp"

int main(int argc, char** argv) {
  // Commands run on threads of their own, and glibc gives each thread's
  // malloc arena back to the system as soon as its free top passes the
  // trim threshold (128 KiB by default). A command that indexes a vault or
  // saves a large page then takes a page fault for every page of memory it
  // asks for again, over and over: the first index query of a vault spent
  // most of its time there. Free memory up to 64 MiB stays with its arena
  // for reuse instead, until a large piece of work is over. The command
  // channel lowers the mmap threshold again once it starts: blocks of a
  // mebibyte and more (long call lines, a large page's buffers) come
  // straight from the system and go straight back, so that clients with
  // long lines leave nothing behind in each thread's heap; the largest of
  // them ask for huge pages instead (text/huge_pages.hpp).
  nolvi::base::keep_freed_memory();
  return nolvi::lib::main_entry(argc, argv);
}
