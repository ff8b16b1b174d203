
hv01hv01.example.testo
-
xx (2x:x@JxPXbxjxrxx€Šx'
xx (2x:xBxJxRxZxbxhpx *x2x:xBxJxPX"1.0.0