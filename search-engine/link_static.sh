#!/bin/sh
# Link launcher for lumorafind and its thumbnail helper when LUMORA_STATIC_LUMORAFIND is on.
#   link_static.sh COMPILER ARGS...
# A CGI program is started once per request, and resolving a dozen shared
# libraries costs more than answering the request. Each shared library named
# below whose archive is installed is taken from that archive instead; the
# archives go in one group at the end of the command (they refer to one another,
# libraw to libjpeg for instance), and the C++ runtime is linked statically.
# liblcms2 and the OpenMP runtime are left out: the helper brings its own
# loaders of them.
set -eu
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
  set -- "$@" "$arg"
done
# shellcheck disable=SC2086  # the archive paths are system paths without spaces
exec "$@" -Wl,--start-group $archives -Wl,--end-group -static-libstdc++ -static-libgcc -lm -lpthread -ldl -Wl,-z,pack-relative-relocs
