# The studies behind the default method, on a help page of their own so
# that ?tramvel stays about the function. The tables are the ones the study
# scripts write into inst/study/results/ (read by study_result() when the
# docs are built).

#' The studies behind tramvel's default method
#'
#' No method wins on every kind of data. This page shows the evidence on
#' which the default of [tramvel()] (`method = "auto"`) was chosen: real
#' elections with a known answer, simulated worlds, and real 2 x 2 data,
#' with the tables the study scripts wrote, and where the default loses.
#' The study of the default intervals is in [confint()][confint.tramvel].
#'
#' @section Real elections with a known answer:
#' The default was chosen first by real elections with a known answer: the
#' 208 electorates of New Zealand's elections of 2002, 2005 and 2008, where every voter casts a party vote
#' and a candidate vote and both the per-polling-place counts and the true
#' party x candidate table are published (shipped with the package: see
#' [nz_electorate()]; 4 to 8 parties by 3 to 6 candidates, 29 to 698 polling
#' places). The script ships as `system.file("study", "real.R", package =
#' "tramvel")`. The score is the share of voters misallocated in the
#' electorate's table, `100 * sum(|estimate - truth|) / (2 * total)`; mean per
#' year and over all 208, median and worst, and seconds per electorate. The
#' peers are the linear programmes of the vote-transfer literature (one
#' table under homogeneity; each unit's table nearest in L1 to that table,
#' meeting its margins; and that unit step iterated, here for 10 passes):
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/real.md)
#' cat(study_result("real"), sep = "\n")
#' ```
#'
#' The "default" of this table is the plain ensemble of regression and both
#' reweightings, the default when the study ran. Today's default (the
#' ensemble of regression, the Yule reweighting and EM, weighted by
#' evidence; see [tramvel_methods]) scores 8.2, 6.5 and 6.3 on the three
#' years (all 208: 7.0, worst 16.3); "Whole countries" below has both rows,
#' and "The default beside the EM peer" its comparison with the peer.
#'
#' @section Simulated worlds and real 2 x 2 data:
#' The default must not lose elsewhere. Mean share misallocated on
#' simulated worlds of [simulate_elections()] and on the eco package's
#' three real 2 x 2 data sets (`system.file("study", "real-checks.R",
#' package = "tramvel")`):
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/checks.md)
#' cat(study_result("checks"), sep = "\n")
#' ```
#'
#' @section Whole countries:
#' Each New Zealand election of 2002, 2005 and 2008 as one
#' problem of 5,600 to 5,900 polling places (every electorate's), 12 x 11,
#' 10 x 10 and 8 x 10 (party vote by the party of the candidate voted for;
#' the data are not shipped). Where a party stands no candidate, its
#' destination is empty in all of an electorate's places, and one
#' regression over the country mixes units whose choices differ in kind.
#' The default here runs the local fits; the electorates of the study above
#' (all but a few below its cost of 500,000) and the simulated worlds are
#' shown with it, and the step of the estimate when one unit is added where
#' the rule passes from the ensemble to the local fits
#' (`system.file("study", "national.R", package = "tramvel")`):
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/national.md)
#' cat(study_result("national"), sep = "\n")
#' ```
#'
#' @section The default beside the EM peer:
#' The default, the default before EM was added, `method = "em"` and the EM
#' peer fastei (its defaults; never a dependency of the package) on the 208
#' electorates and on the three whole countries, measured in one run on the
#' same tables (`system.file("study", "em.R", package = "tramvel")`; the
#' seconds are elapsed per problem on a shared machine, and
#' `bench/peer.R` in the sources times the default beside the peer table by
#' table).
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/em.md)
#' cat(study_result("em"), sep = "\n")
#' ```
#'
#' @section Method "em" and its variants:
#' The E-steps, starts and stopping rules of `method = "em"` on the
#' electorates and on the three national problems, with the EM peer fastei
#' (its defaults) beside them
#' (`system.file("study", "em-variants.R", package = "tramvel")`). EM
#' stopped early (`tol = 1e-3`) from the independence start (the default)
#' does better than EM run to its end with every E-step but raking, which
#' is best on the electorates and poor on whole countries; the peer's own
#' EM run to a tight threshold is likewise worse than its default:
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/em-variants.md)
#' cat(study_result("em-variants"), sep = "\n")
#' ```
#'
#' @section Where the default loses:
#' * Where units share one table and are small with structural zeros (the
#'   sparse world), regression alone is clearly better: the small units'
#'   noise pushes regression's table out of its bounds, so the ensemble
#'   gives the reweighting and EM their full weight (1.9 times regression's
#'   error in the checks above), and the local fits some of it (1.4 times
#'   at 1,000 units of 8 x 8). Where units share one table with larger
#'   units (homogeneous), the default is regression's error or within a
#'   few percent of it.
#' * The default misallocates more than the EM peer on 31 of the 208
#'   electorates (but less in the mean of every year and on every whole
#'   country, above).
#' * Where regression's table stays near its bounds although units do not
#'   share one table (the simulated latent world at 5,000 units of 4 x 4 and
#'   1,000 of 8 x 8), the local fits give EM little weight and lose what it
#'   would have gained there: 9.2 and 12.7% misallocated against 5.0 and
#'   7.9% with EM at its full weight (regression: 9.4 and 13.9%). At full
#'   weight EM cost more elsewhere: in the simulated contextual worlds and
#'   in the gross-change study's (see [tramvel_electorate_change]).
#' * Where regression's table stays within its bounds but units do not
#'   share one table, the default leans on regression and loses: of the 208
#'   electorates, one (Ikaroa Rawhiti, 2005) had no excess at all, and
#'   there the ensemble misallocated 1.9% of voters and regression 8.6%;
#'   weighting by the excess raised that year's mean by about 0.1 point. In
#'   the simulated homogeneous world it took the default from several times
#'   regression's error to regression's.
#' * Beyond the ensemble's budget the default is the local fits, chosen on
#'   whole countries with a known answer (the national study above); they
#'   are not the ensemble, and where a large problem's units lack no
#'   category they are one group, regression and the Yule reweighting with
#'   every row and the largest column, averaged with EM as far as
#'   regression's table leaves its bounds. If your problem is large but not
#'   huge, `method = "ensemble"` is worth its cost (I x J reweighting fits
#'   of each cell step).
#' * Even the best method misallocates several percent of voters, and in
#'   some electorates near a fifth: see the intervals of
#'   [confint()][confint.tramvel] for how far to trust a cell.
#'
#' @section The earlier simulation study:
#' The earlier simulation study (`make study`; `system.file("study",
#' "study.R", package = "tramvel")`), which chose the rule for large
#' problems: 168 simulated pairs of elections in four worlds (homogeneous:
#' one table plus noise; contextual: loyalty grows with a party's local
#' strength; latent: the association the reweighting assumes; sparse:
#' structural zeros and units of 30 to 100 people), with 2 x 2, 4 x 4, 6 x 6
#' and 10 x 10 categories, 50, 500 and 5,000 units, and units of about 60 or
#' 800 people; and, as a "real" column, eco's three 2 x 2 data sets. Mean
#' (worst) per world; "default" is the rule the default used for large
#' problems before the local fits:
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/methods.md)
#' cat(study_result("methods"), sep = "\n")
#' ```
#'
#' In those worlds regression wins where units share one table; where
#' behaviour depends on composition (contextual) regression is biased and
#' the reweighting does better, but no method is good; on the real 2 x 2
#' data the reweighting beats regression clearly, yet the diagnostic does
#' not flag them, hence the 2 x 2 rule.
#'
#' @section On your own data:
#' How you can tell on your own data: compare `method = "goodman"` with
#' `"yule"` and `"bvn"` (large differences mean the answer rests on the
#' model's assumption, not on the data: the intervals of `confint()` widen
#' with them); look at the diagnostic (`fit$diagnostic`); and simulate data
#' shaped like yours with [simulate_elections()] in the world you believe
#' in.
#'
#' @seealso [tramvel()] for the methods, [nz_electorate()] for the real
#'   elections, [simulate_elections()] for the simulated worlds.
#' @name tramvel_studies
#' @aliases tramvel-studies
NULL
