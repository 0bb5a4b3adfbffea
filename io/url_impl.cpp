// The compiled part of Boost.URL, built into the program where no built
// library of it is at hand (the Windows build; see CMakeLists.txt).
#include <boost/url/src.hpp>
