// Maximum likelihood of the multinomial transfer model by EM: the numerical
// core of method "em". Plain C++ over column-major arrays; no R headers.
//
// The model: in unit k each of the x[k, g] people of origin g chooses
// destination c with probability p[g, c], independently, with one table p
// shared by every unit; only the units' origin counts x[k, ] and
// destination counts y[k, ] are seen. Each iteration computes every unit's
// expected table given its margins under the current p (E-step) and sets
// p[g, c] to the expected number of movers from g to c over all units
// divided by the people of origin g (M-step).
#ifndef TRAMVEL_EM_FIT_H
#define TRAMVEL_EM_FIT_H

#include <cstddef>

#include "fitting.h"

namespace tramvel {

// How the E-step computes a unit's expected table. For one person of
// origin g in unit k, P(chooses c | the unit's destination counts) is
// p[g, c] times the probability that the unit's other people produce
// y[k, ] - e_c, normalised over c.
enum class EStep {
  // The others' law approximated by one multinomial with the unit's mean
  // probabilities mu[k, c] = sum_h x[k, h] p[h, c] / N_k (the person
  // included): P(c) is proportional to p[g, c] y[k, c] / mu[k, c]. Depends
  // on the counts only through the unit's shares, so multiplying every
  // count by a constant leaves it unchanged.
  mean,
  // As `mean`, with the person left out of the others' mean probabilities:
  // P(c) is proportional to p[g, c] y[k, c] / (N_k mu[k, c] - p[g, c]).
  // Not invariant to the scale of the counts.
  others,
  // The expected table taken as the unit's table of x[k, g] p[g, c] raked
  // to its margins (p[g, c] times a factor of the row times a factor of
  // the column): the most probable table given the margins, which the
  // conditional expectation approaches as the unit grows. `mean` is the
  // first raking pass of it (columns, then rows). The column factors of
  // every unit are kept from one iteration to the next and raked
  // `passes` times per iteration, starting from those of `mean`, so that
  // they settle together with p. Invariant to the scale of the counts.
  raking,
  // As `raking`, with the second-order (saddlepoint) correction of the
  // difference between the most probable table and the expected one: one
  // person of origin g in unit k moves to c with probability proportional
  // to q[g, c] exp(-(e_c - q[g, ])' S (e_c - q[g, ]) / 2), where q is the
  // raked table's rows and S a generalised inverse of the covariance of
  // the unit's destination counts when every person h moves as q[h, ]
  // (the Gaussian approximation of the others' law at the raked point).
  // The correction shrinks as units grow: it is not invariant to the scale
  // of the counts.
  saddlepoint,
  // The expected movers of the aggregate model in which the unit's
  // destination counts are one multinomial draw with the unit's mean
  // probabilities: x[k, g] p[g, c] y[k, c] / (N_k mu[k, c]), whose rows need
  // not sum to x[k, g]; the M-step then takes every row's shares. Its mean
  // over the draws of y[k, ] is x[k, g] p[g, c] exactly, so the fixed point
  // is a consistent (quasi-likelihood) estimate. Invariant to scale.
  aggregate,
  // The exact conditional expectation, by enumerating every table with
  // the unit's margins. Needs whole counts; the work grows with the number
  // of such tables, so it is for tiny units only.
  exact
};

struct EmInput {
  const double* x = nullptr;      // K x I origin counts, column-major
  const double* y = nullptr;      // K x J destination counts, column-major
  std::size_t K = 0, I = 0, J = 0;
  const double* start = nullptr;  // I x J starting table of row proportions
  EStep estep = EStep::mean;
  double tol = 0;                 // stop when no cell of p moves by more
  long max_iter = 1;              // iteration cap (at least 1)
  long passes = 1;                // raking passes per iteration (raking only)
};

struct EmOutput {
  long iter = 0;          // M-steps run
  double change = 0;      // largest change of a cell of p at the last step
  double loglik = 0;      // exact log-likelihood at p (EStep::exact only)
};

// Runs EM from `in.start`. Iterations stop once the largest change of a
// cell of p is at most `in.tol`, or after `in.max_iter` of them. Writes the
// estimated table into `p` (I x J) and, when `cube` is not null, every
// unit's expected table under that table, given its margins, into `cube`
// (I x J x K, cell (g, c, k) at g + I c + I J k): the expected counts, whose
// rows sum to the unit's origin counts. An origin with no one in any unit
// keeps its starting row. With EStep::exact, `loglik` is the exact
// log-likelihood of the returned p: the sum over units of the log of the
// probability of the unit's destination counts given its origin counts.
// The exact E-step reads the counts as whole numbers (rounded here).
//
// Every sum runs over units in their given order, so the result depends on
// the order of the units only through rounding. Nothing is allocated inside
// the iterations. `checkpoint` is called every so many cells of work and
// may throw; nothing leaks when it does.
EmOutput em_fit(const EmInput& in, double* p, double* cube,
                const Checkpoint& checkpoint = nullptr);

}  // namespace tramvel

#endif
