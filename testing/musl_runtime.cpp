// Linked into the test programs of the musl build only. The cross C++ library
// and unwinder were built against glibc and name two of its symbols in code
// that GoogleTest reaches (the shipped programs do not). musl defines neither.

// glibc keeps this nonzero while the process has one thread, letting the C++
// library skip atomic operations; zero always takes the atomic path, which is
// correct whatever the thread count.
extern "C" {
char __libc_single_threaded = 0;  // NOLINT: the name is the C library's
}

// The unwinder asks glibc for the unwind tables of the object holding an
// address. Answering "no object" makes a thrown exception end the program,
// which the tests, built without exceptions, never rely on.
struct dl_find_object;
// NOLINTBEGIN(readability-identifier-naming): the name is the C library's
extern "C" int _dl_find_object(void* address, dl_find_object* result);
extern "C" int _dl_find_object(void*, dl_find_object*) {
    return -1;
}
// NOLINTEND(readability-identifier-naming)
