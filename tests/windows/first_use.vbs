' A new, empty database: the component's first call creates the schema and finds no items.
' Run before the suite's data is loaded. Arguments: the properties string.
Option Explicit
Dim passed, failed, obj, items
passed = 0
failed = 0

Sub Check(name, condition)
  If condition Then
    passed = passed + 1
  Else
    failed = failed + 1
    WScript.Echo "FAIL: " & name
  End If
End Sub

On Error Resume Next
Set obj = CreateObject("Parvolin.DataObject")
Set items = obj.GetAllItems(WScript.Arguments(0))
Check "a new database holds no items: " & items.Count, items.Count = 0
WScript.Echo passed & " passed, " & failed & " failed"
