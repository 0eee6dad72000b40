#!/bin/sh
# Link launcher for lumorafind and its thumbnail helper when LUMORA_STATIC_LUMORAFIND is on.
#   link_static.sh [--whole] COMPILER ARGS...
# A CGI program is started once per request, and resolving a dozen shared
# libraries costs more than answering the request. Each shared library named
# below whose archive is installed is taken from that archive instead; the
# archives go in one group at the end of the command (they refer to one another,
# libraw to libjpeg for instance), and the C++ runtime is linked statically.
# liblcms2 and the OpenMP runtime are left out: the helper brings its own
# loaders of them.
# With --whole (lumorafind) the program is linked whole, libc included, as a
# position-independent static program: no dynamic loader runs at all. Such a
# program cannot open shared libraries, so every library it needs must have
# an archive; the shared ones named (which --as-needed dropped before, as
# the program does not call them) are left out.
set -eu
whole=false
if [ "$1" = "--whole" ]; then
  whole=true
  shift
fi
compiler=$1
archives=""
for arg do
  shift
  case "$arg" in
    -lstdc++) continue ;;  # -static-libstdc++ below links it
    # libraw's OpenMP runtime: openmp_on_demand.cpp loads it at the first
    # parallel region.
    -fopenmp) continue ;;
    # libraw's colour library has no archive: colour_library_on_demand.cpp
    # loads it when a raw image is first converted through a profile.
    */liblcms2.so) continue ;;
    */libfreetype.so | */libexpat.so | */libjpeg.so | \
    */libpng.so | */libpng16.so | */libz.so | */libdeflate.so | */libopenjp2.so | */libraw_r.so)
      archive="${arg%.so}.a"
      if [ -f "$archive" ]; then
        archives="$archives $archive"
        case "$arg" in
          */libfreetype.so) archives="$archives ${arg%/*}/libbrotlidec.a ${arg%/*}/libbrotlicommon.a" ;;
        esac
        continue
      fi ;;
  esac
  if $whole; then
    case "$arg" in
      *.so | -ldl) continue ;;
    esac
  fi
  set -- "$@" "$arg"
done
if $whole; then
  # shellcheck disable=SC2086  # the archive paths are system paths without spaces
  exec "$@" -static-pie -Wl,--start-group $archives -Wl,--end-group -Wl,-z,pack-relative-relocs
fi
# shellcheck disable=SC2086
exec "$@" -Wl,--start-group $archives -Wl,--end-group -static-libstdc++ -static-libgcc -lm -lpthread -ldl -Wl,-z,pack-relative-relocs
