#!/bin/sh
# Installs the Debian packages that building, testing and checking tramvel
# need (or, given arguments, those packages instead), skipping the work when
# they are all present already.
set -e
PKGS="r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-mvtnorm r-cran-quadprog r-cran-lpsolve r-cran-future.apply r-cran-progressr
      r-cran-testthat r-cran-generics r-cran-ggplot2 r-cran-ggalluvial
      r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown r-cran-cli r-cran-bit64 r-cran-shiny r-cran-bslib
      r-cran-jsonlite pandoc qpdf valgrind chromium nodejs"
# npm comes with Node.js from other sources (which conflict with Debian's
# npm package): ask for Debian's only where there is no npm.
command -v npm >/dev/null 2>&1 || PKGS="$PKGS npm"
[ $# -gt 0 ] && PKGS="$*"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing Debian packages:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
