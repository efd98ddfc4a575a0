// An entry point that ends the process at once. Linked into an image that
// is nimbctl's own (bench/CMakeLists.txt), it shows what the kernel and the
// dynamic loader spend on the binary before any of its code runs: mapping
// it, loading glibc, and rewriting the position-independent executable's
// pointer tables. No static initialiser and no main: the floor under
// nimbctl's start-up time. x86-64 only, like the packages.
extern "C" [[gnu::naked]] void startup_floor_entry() {
  asm("mov $231, %eax\n"  // exit_group(0)
      "xor %edi, %edi\n"
      "syscall\n");
}
