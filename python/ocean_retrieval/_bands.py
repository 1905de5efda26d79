"""The seven bands of the retrieval: their centre wavelengths and the
suffixes the reported quantities' names carry."""

#: Centre wavelengths of the seven bands, nm.
BANDS_NM = (470, 550, 660, 870, 1240, 1640, 2130)
#: Band suffixes of the reported quantities' names (2140 is the 2130 nm band).
BAND_SUFFIXES = ("470", "550", "660", "870", "1240", "1640", "2140")
#: Index of the 550 nm band.
BAND_550 = 1
