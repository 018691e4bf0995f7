#include "orvane_app/photo_compare/photo_compare_view.hpp"
