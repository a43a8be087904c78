-- Map with string keys: inserts "k0" .. "k15999" (the value of "ki" is i), then looks every
-- key up and prints the sum of the values. The key count may be given as the argument.
local n = tonumber(arg and arg[1]) or 16000
local m = {}
for i = 0, n - 1 do m["k" .. i] = i end
local total = 0
for i = 0, n - 1 do total = total + m["k" .. i] end
print(total)
