-- Counting loop: i := 0; while i < 100000000: i := i + 1; print i
local i = 0
local n = 100000000
while i < n do
  i = i + 1
end
print(i)
