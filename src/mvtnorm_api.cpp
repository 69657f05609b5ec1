// mvtnorm's C API (LinkingTo: mvtnorm). Its header defines the entry point
// mvtnorm_C_mvtdst, which looks up mvtnorm's registered routine on first
// use, so it is compiled in this one unit only.
#include <mvtnormAPI.h>
