namespace tarnel::edge {}
