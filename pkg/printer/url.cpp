// Boost.URL built into the program from its headers, so that no build needs its library.
#include <boost/url/src.hpp>
