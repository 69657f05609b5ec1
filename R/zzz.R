# The stock callbacks, captured when the namespace loads. The reweighting
# routines compute `qnorm` and `pnorm2d_mvtnorm` in C when the functions they
# look up are these very objects (not replaced, traced or debugged), and call
# back into R otherwise; options(tramvel.native = FALSE) always calls back.
.stock_callbacks <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  .stock_callbacks$qnorm <- get("qnorm", envir = asNamespace("stats"),
                                inherits = FALSE)
  .stock_callbacks$pnorm2d_mvtnorm <- pnorm2d_mvtnorm
}
