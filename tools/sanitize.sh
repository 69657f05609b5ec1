#!/bin/sh
# Builds tramvel with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/asan-lib and runs the test suite and a short fuzz pass against that
# build. R itself is not instrumented, so the sanitizer runtimes are
# preloaded into every R process. Any sanitizer report ends the process that
# made it, which fails the test run (or shows up as a crash in the fuzz
# pass), so a clean exit means no report.
#
#   sh tools/sanitize.sh            # build, test suite, 5000 fuzz cases
#   FUZZ_CASES=0 sh tools/sanitize.sh   # without the fuzz pass
set -eu
cd "$(dirname "$0")/.."

R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
LIB=build/asan-lib
MAKEVARS=build/asan-Makevars
FUZZ_CASES=${FUZZ_CASES:-5000}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

# The runtimes that g++ links the instrumented code against.
ASAN_RT=$(g++ -print-file-name=libasan.so)
UBSAN_RT=$(g++ -print-file-name=libubsan.so)
ASAN_RT=$(readlink -f "$ASAN_RT")
UBSAN_RT=$(readlink -f "$UBSAN_RT")
for rt in "$ASAN_RT" "$UBSAN_RT"; do
  [ -f "$rt" ] || { echo "sanitize: runtime $rt not found (install g++)" >&2; exit 1; }
done

mkdir -p "$LIB"
# A private Makevars: the user's ~/.R/Makevars is not read. The package
# uses C++17, so both CXXFLAGS and CXX17FLAGS are set.
cat >"$MAKEVARS" <<MK
CXXFLAGS = -g -O1 $SAN
CXX17FLAGS = -g -O1 $SAN
LDFLAGS = $SAN
MK

echo "sanitize: building into $LIB"
# From a private copy of the sources, so that no object file is shared with
# another build of this tree.
SRC=build/asan-src
rm -rf "$SRC" && mkdir -p "$SRC"
tar --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . \
  | tar -xf - -C "$SRC"
R_MAKEVARS_USER="$PWD/$MAKEVARS" $R CMD INSTALL --no-test-load \
  --library="$LIB" "$SRC" >build/asan-install.log 2>&1 \
  || { cat build/asan-install.log; exit 1; }
rm -rf "$SRC"
grep -q -- "-fsanitize=address" build/asan-install.log \
  || { echo "sanitize: the build did not use the sanitizer flags" >&2; exit 1; }

# R leaks by design and allocates its stack in ways LeakSanitizer cannot
# follow, so leak detection stays off; every other report aborts.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_odr_violation=0:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1"
export LD_PRELOAD="$ASAN_RT:$UBSAN_RT"
export TRAMVEL_LIB="$LIB"

echo "sanitize: test suite"
status=0
$RSCRIPT tools/run-tests.R >build/asan-tests.log 2>&1 || status=$?
tail -n 3 build/asan-tests.log
if grep -Eq "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" build/asan-tests.log; then
  grep -E -A 30 "ERROR: AddressSanitizer|runtime error:" build/asan-tests.log | head -n 80
  echo "sanitize: the test suite triggered a sanitizer report" >&2
  exit 1
fi
failed=0
if [ "$status" -ne 0 ]; then
  echo "sanitize: the test suite failed without a sanitizer report (see build/asan-tests.log)" >&2
  failed=1
fi

if [ "$FUZZ_CASES" -gt 0 ]; then
  echo "sanitize: fuzz pass of $FUZZ_CASES cases"
  # A sanitizer report aborts the child R process: the fuzz pass counts it
  # as a crash of that case and keeps the child's output with the case.
  $RSCRIPT tools/fuzz.R --cases "$FUZZ_CASES" --seed 7 --lib "$LIB" \
    --out build/asan-fuzz --timeout 120 >build/asan-fuzz.log 2>&1 || failed=1
  sed -n '/^Outcomes/,$p' build/asan-fuzz.log
  if grep -l -E "ERROR: AddressSanitizer|runtime error:" build/asan-fuzz/*.log \
       build/asan-fuzz/failures/*.log 2>/dev/null | head -n 3 | grep -q .; then
    echo "sanitize: the fuzz pass triggered a sanitizer report (see build/asan-fuzz/failures/)" >&2
    failed=1
  fi
fi
[ "$failed" -eq 0 ] || { echo "sanitize: FAILED" >&2; exit 1; }
echo "sanitize: clean"
