#include "orvane_app/photo_compare/parts.hpp"
