#include "helper/pdfsign/pdf/pdf_layer.hpp"
