-- Array fill and sum: a 256-element array, filled with a[i] := i and then summed,
-- 4000 times over; prints the last sum.
local a = {}
for i = 1, 256 do a[i] = 0 end
local total = 0
local pass = 0
while pass < 4000 do
  local i = 0
  while i < 256 do
    a[i + 1] = i
    i = i + 1
  end
  total = 0
  i = 0
  while i < 256 do
    total = total + a[i + 1]
    i = i + 1
  end
  pass = pass + 1
end
print(total)
