# One-command set-up for tramvel on Debian (run as root, or with sudo).
#   make demo   installs what is missing, installs the package, runs the example
#   make test   ... and runs the whole test suite (last line "N passed, N failed":
#               test blocks; the line before counts single expectations)
#   make check  R CMD check on the built tarball
#   make readme runs every R code block of README.md (tools/readme-check.R)
#   make readme-figure  redraws the README's picture with the demo's code
#   make bench  benchmarks (bench/)
#   make app    the browser app on http://127.0.0.1:8080 (make app-test drives it in Chromium)
#   make study  the simulation study behind the rule for large problems (inst/study/study.R)
#   make study-real  the real-election study behind tramvel()'s default (inst/study/real.R)
R       ?= R
RSCRIPT ?= Rscript
LIB     := build/lib
STAMP   := build/.installed
DEPS    := build/.deps
SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) $(wildcard src/*.cpp src/*.h src/Makevars*) \
           $(wildcard data/*) $(wildcard inst/*/*) $(wildcard vignettes/*.Rmd) \
           tools/build-vignettes.R

.PHONY: demo test check bench fuzz valgrind sanitize deps install clean readme readme-figure

deps: $(DEPS)
$(DEPS): tools/install-deps.sh
	sh tools/install-deps.sh
	@mkdir -p build && touch $@

install: $(STAMP)
$(STAMP): $(DEPS) $(SOURCES)
	@mkdir -p $(LIB)
	@# Build from a private copy of the sources: no stale objects, and no
	@# clash with another build running in this tree. Then build the
	@# vignette with the installed package and install the copy again, now
	@# with the vignette, for vignette(package = "tramvel") (the second
	@# install reuses the compiled objects).
	@echo "Installing tramvel into $(LIB), with its vignette (a minute or two)"
	@tmp=$$(mktemp -d build/pkg.XXXXXX) && \
	  tar --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . \
	    | tar -xf - -C $$tmp && \
	  { { $(R) CMD INSTALL --no-test-load --library=$(LIB) $$tmp && \
	      $(RSCRIPT) tools/build-vignettes.R $$tmp $(LIB) && \
	      $(R) CMD INSTALL --no-test-load --library=$(LIB) $$tmp; } >$$tmp.log 2>&1 \
	    || { cat $$tmp.log; rm -rf $$tmp; exit 1; }; } && rm -rf $$tmp $$tmp.log
	@touch $@

demo: $(STAMP)
	$(RSCRIPT) tools/demo.R

test: $(STAMP)
	$(RSCRIPT) tools/run-tests.R

# The README's R code, as written, after `make demo` (which it depends on),
# and a check that the README's picture says what the demo's does.
readme: $(STAMP)
	$(RSCRIPT) tools/demo.R >/dev/null
	$(RSCRIPT) tools/readme-check.R

# The README's picture is the demo's flow diagram: after changing the demo
# or the diagram, copy it (and what it says in words, which `make readme`
# compares) into man/figures.
readme-figure: $(STAMP)
	$(RSCRIPT) tools/demo.R >/dev/null
	cp build/tramvel-flows.png man/figures/README-flows.png
	cp build/tramvel-flows.txt man/figures/README-flows.txt

check: $(DEPS)
	@mkdir -p build/check
	cd build/check && rm -f tramvel_*.tar.gz && $(R) CMD build ../.. >build.log 2>&1 \
	  || { cat build.log; exit 1; }
	cd build/check && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual tramvel_*.tar.gz

bench: $(STAMP)
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/parallel.R
	$(RSCRIPT) bench/default.R

clean:
	rm -rf build src/*.o src/*.so

# The method study behind tramvel()'s default (about ten minutes on 2
# cores; scores in build/study.csv, tables in build/study.md). It uses the
# eco package's data with known cells and future.apply, installed here only.
.PHONY: study
study: $(STAMP)
	sh tools/install-deps.sh r-cran-eco r-cran-future.apply
	$(RSCRIPT) inst/study/study.R

# The real-election study behind the default (the New Zealand electorates
# shipped in inst/extdata/nz; about an hour on one core when nothing is
# cached in build/real-cache) and its checks on simulated worlds and eco's
# 2 x 2 sets. Both rewrite their tables in inst/study/results.
.PHONY: study-real
study-real: $(STAMP)
	sh tools/install-deps.sh r-cran-eco r-cran-lpsolve
	$(RSCRIPT) inst/study/real.R
	$(RSCRIPT) inst/study/real-checks.R

# Robustness checks: hostile arguments (tools/fuzz.R; `fuzz-short` is the CI
# pass), memcheck (tools/valgrind.sh) and the sanitizer build
# (tools/sanitize.sh, which builds its own instrumented copy).
.PHONY: fuzz-short
FUZZ_CASES ?= 100000
FUZZ_SEED  ?= 1

fuzz: $(STAMP)
	$(RSCRIPT) tools/fuzz.R --cases $(FUZZ_CASES) --seed $(FUZZ_SEED) --out build/fuzz

fuzz-short: $(STAMP)
	$(RSCRIPT) tools/fuzz.R --cases 5000 --seed 1 --out build/fuzz-short

valgrind: $(STAMP)
	sh tools/valgrind.sh

sanitize: $(DEPS)
	sh tools/sanitize.sh

# The browser app (run_app()): `make app` serves it on localhost (PORT,
# default 8080) and prints the address; `make app-test` drives it in the
# system's headless Chromium (tests/browser/app-test.js; screenshots in
# build/app-*.png).
.PHONY: app app-test
PORT ?= 8080
app: $(STAMP)
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); tramvel::run_app(port = $(PORT), launch.browser = FALSE)'

app-test: $(STAMP)
	cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
	R_LIBS=$(LIB) $(RSCRIPT) tests/browser/prepare.R build/app-test
	node tests/browser/app-test.js build
