# The module's ABI is ILP32: every target, test and dependency is built and
# linked for i386 so that pointers, long and the kernel-call words are 32 bits.
#
# Executables are position-dependent: on i386 position-independent code pays
# for a base register on every function that touches a global, which the
# kernel's and the board's hot paths do on each call. They are linked at
# 0x10000000, clear of the board's memory map (IMEM at 0x08600000, DDR and
# shared memory from 0x80000000), which the board maps at its own physical
# addresses, and below ASan's 32-bit shadow at 0x20000000; the default base
# (0x08048000) would run a large image and its heap into IMEM. Libraries
# that are loaded at run time set POSITION_INDEPENDENT_CODE themselves.
#
# SSE2, which every host that runs the image has, gives the 64-bit atomic
# loads (the board's clock, the kernel's counts) one instruction instead of
# the x87 store and reload; floating-point arithmetic stays on the x87.
set(HX_I386_COMPILE_FLAGS "-fno-pie -msse2")
set(HX_I386_EXE_LINK_FLAGS "-no-pie -Wl,-Ttext-segment=0x10000000")
set(CMAKE_C_FLAGS_INIT "-m32 ${HX_I386_COMPILE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-m32 ${HX_I386_COMPILE_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 ${HX_I386_EXE_LINK_FLAGS}")
# A tree configured before these flags came keeps its cached ones; they are
# added to it once, so that it does not go on building the old layout.
foreach(var C_FLAGS CXX_FLAGS)
  if(DEFINED CACHE{CMAKE_${var}} AND NOT "$CACHE{CMAKE_${var}}" MATCHES "-fno-pie")
    set(CMAKE_${var} "$CACHE{CMAKE_${var}} ${HX_I386_COMPILE_FLAGS}" CACHE STRING "" FORCE)
  endif()
endforeach()
if(DEFINED CACHE{CMAKE_EXE_LINKER_FLAGS} AND NOT "$CACHE{CMAKE_EXE_LINKER_FLAGS}" MATCHES "-no-pie")
  set(CMAKE_EXE_LINKER_FLAGS "$CACHE{CMAKE_EXE_LINKER_FLAGS} ${HX_I386_EXE_LINK_FLAGS}" CACHE STRING "" FORCE)
endif()
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_LIBRARY_PATH /usr/lib/i386-linux-gnu /lib/i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
