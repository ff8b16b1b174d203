
hv01u1 0123456789abcdef0123456789abcdef"	Succeeded*done