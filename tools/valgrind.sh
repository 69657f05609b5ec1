#!/bin/sh
# Runs tramvel under valgrind's memcheck and fails on any error or
# definitely-lost block whose stack passes through the package's own code
# (tramvel.so). R's own reports are left out: R from Debian is not built
# for valgrind and its interpreter makes some benign ones.
#
# Three runs, each in R started with `R -d valgrind`:
#   1. tools/valgrind-cases.R: every routine on valid and odd inputs, the
#      error paths, misbehaving callbacks, and interrupted calls;
#   2. the test files matching VALGRIND_TESTS (default: the registration,
#      fitting and reweighting tests; an empty value skips them), whose
#      results are shown but not judged here (see below);
#   3. a short fuzz pass (VALGRIND_FUZZ cases, default 2500; 0 skips it).
#
#   sh tools/valgrind.sh        # against the package installed in build/lib
#   TRAMVEL_LIB=DIR sh tools/valgrind.sh
set -u
cd "$(dirname "$0")/.."

LIB=${TRAMVEL_LIB:-build/lib}
OUT=build/valgrind
TESTS=${VALGRIND_TESTS-registration|fitting|reweighting}
FUZZ=${VALGRIND_FUZZ:-2500}
VG_OPTS="--tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 --error-limit=no"

command -v valgrind >/dev/null || { echo "valgrind: not installed" >&2; exit 1; }
[ -d "$LIB/tramvel" ] || { echo "valgrind: no tramvel in $LIB (run make install)" >&2; exit 1; }
rm -rf "$OUT" && mkdir -p "$OUT"
failed=0

echo "valgrind: representative calls"
R -d "valgrind $VG_OPTS --log-file=$OUT/cases.%p.vg" --vanilla --slave \
  -f tools/valgrind-cases.R --args "$LIB" >"$OUT/cases.out" 2>&1 \
  || { echo "valgrind: tools/valgrind-cases.R failed:" >&2; tail -n 20 "$OUT/cases.out" >&2; failed=1; }
grep -c "" "$OUT/cases.out" | xargs printf "  %s lines of output, see $OUT/cases.out\n"

if [ -n "$TESTS" ]; then
  echo "valgrind: test files matching '$TESTS'"
  TRAMVEL_LIB="$LIB" TRAMVEL_TEST_FILTER="$TESTS" \
    R -d "valgrind $VG_OPTS --log-file=$OUT/tests.%p.vg" --vanilla --slave \
    -f tools/run-tests.R >"$OUT/tests.out" 2>&1
  tail -n 1 "$OUT/tests.out" | sed 's/^/  /'
  # Test failures do not fail this run: valgrind computes x87 long double
  # in double precision, so R code that relies on it (R's own reductions,
  # the plain-R reference of the bit-for-bit tests) can come out different
  # under valgrind while the package's results do not. `make test` judges
  # the tests; this run judges memory.
  grep -q "^[0-9]* passed, 0 failed" "$OUT/tests.out" \
    || echo "  (failed test blocks under valgrind: see $OUT/tests.out)"
fi

if [ "$FUZZ" -gt 0 ]; then
  echo "valgrind: fuzz pass of $FUZZ cases"
  Rscript tools/fuzz.R --cases "$FUZZ" --seed 11 --batch 250 --timeout 600 \
    --lib "$LIB" --out "$OUT/fuzz" --valgrind "$VG_OPTS" >"$OUT/fuzz.out" 2>&1 \
    || { echo "valgrind: the fuzz pass failed:" >&2; tail -n 30 "$OUT/fuzz.out" >&2; failed=1; }
  grep "^fuzz: .* cases (seed" "$OUT/fuzz.out" | sed 's/^/  /'
fi

# Every memcheck record is a block of "==PID== " lines ended by an empty
# one; keep the records with a stack frame in tramvel.so: shown as the
# library's name, or (with debug information) as one of its functions,
# which are all in the namespace tramvel or named _tramvel_* (every call
# into the package enters through one of those).
logs=$(find "$OUT" -name '*.vg' | sort)
nlogs=$(echo "$logs" | grep -c .)
[ "$nlogs" -gt 0 ] || { echo "valgrind: no valgrind logs were written" >&2; exit 1; }
awk '
  FNR == 1 { block = "" }
  {
    line = $0
    sub(/^==[0-9]+== ?/, "", line)
    if (line == "") {
      if (block ~ /(at|by) 0x[0-9A-Fa-f]+:/ && block ~ /tramvel/) {
        print "--- " FILENAME; print block; n++
      }
      block = ""
    } else {
      block = block line "\n"
    }
  }
  END { exit n > 0 }
' $logs >"$OUT/tramvel-errors.txt"
found=$?
grep -h "ERROR SUMMARY" $logs | awk '{ n++; e += $4 }
  END { printf "  %d R processes under memcheck: %d errors in all, R'"'"'s own included\n", n, e }'
grep -h "definitely lost:" $logs | awk '{ b += $4 }
  END { printf "  definitely lost at exit: %d bytes in all\n", b }' 
if [ "$found" -ne 0 ]; then
  echo "valgrind: memcheck reports in tramvel's code:" >&2
  head -n 120 "$OUT/tramvel-errors.txt" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  echo "valgrind: FAILED" >&2
  exit 1
fi
echo "valgrind: clean ($nlogs processes, 0 reports in tramvel.so)"
