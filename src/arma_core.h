// Armadillo for the numerical core, configured so that the core needs no R
// headers: no BLAS/LAPACK (nothing here calls a linear-algebra back end),
// 64-bit indices, and no console output of its own (Armadillo's own
// messages would otherwise go to std::cout/std::cerr, which R packages must
// not write to; every failure is reported through an exception instead).
#ifndef TRAMVEL_ARMA_CORE_H
#define TRAMVEL_ARMA_CORE_H

#include <ostream>

namespace tramvel {
std::ostream& silent_stream();
}

#ifndef ARMA_DONT_USE_LAPACK
#define ARMA_DONT_USE_LAPACK
#endif
#ifndef ARMA_DONT_USE_BLAS
#define ARMA_DONT_USE_BLAS
#endif
#define ARMA_DONT_USE_WRAPPER
#define ARMA_64BIT_WORD
#define ARMA_WARN_LEVEL 0
#define ARMA_COUT_STREAM tramvel::silent_stream()
#define ARMA_CERR_STREAM tramvel::silent_stream()

#include <armadillo>

#endif
