// libtessera.so is the library's archives linked whole; a shared library
// target needs one source of its own, and this is it.
